// /proc/self/fd before and after the open; poll with no events asked but the hang-up ones.
#include "controller/link_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace bthw::link_watch {

namespace {

struct Descriptor {
  int fd;
  dev_t device;
  ino_t inode;
};

std::mutex mutex;
std::vector<int> before;
std::vector<Descriptor> watched;

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return fds;
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
    if (fd != own) fds.push_back(fd);
  }
  closedir(directory);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Still the descriptor that the open made, not a later one under the same number.
bool same(const Descriptor& descriptor) {
  struct stat info {};
  return fstat(descriptor.fd, &info) == 0 && info.st_dev == descriptor.device &&
         info.st_ino == descriptor.inode;
}

}  // namespace

void opening() {
  const std::lock_guard lock(mutex);
  before = open_descriptors();
}

void opened() {
  const std::lock_guard lock(mutex);
  watched.clear();
  for (const int fd : open_descriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    struct stat info {};
    // A capture file, a pipe or an event descriptor of the transport's own says nothing of
    // the controller.
    if (fstat(fd, &info) != 0 || !(S_ISSOCK(info.st_mode) || S_ISCHR(info.st_mode))) continue;
    watched.push_back({fd, info.st_dev, info.st_ino});
  }
}

void closed() {
  const std::lock_guard lock(mutex);
  watched.clear();
}

bool gone(std::string* why) {
  const std::lock_guard lock(mutex);
  for (const Descriptor& descriptor : watched) {
    if (!same(descriptor)) continue;
    pollfd fd = {descriptor.fd, POLLRDHUP, 0};
    if (poll(&fd, 1, 0) != 1) continue;
    if ((fd.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0) continue;
    if (why != nullptr) {
      *why = (fd.revents & POLLERR) != 0
                 ? "the link to the controller failed (an error on its descriptor)"
                 : "the controller closed the link (its end hung up)";
    }
    return true;
  }
  return false;
}

}  // namespace bthw::link_watch
