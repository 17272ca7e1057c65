// Packet socket pairs standing in for the kernel's user channel.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "hci_seam.h"

namespace hci_seam {
namespace {

// One instance serves the whole process, because the opener given to the transport is a plain
// function pointer and can carry no object. PacketPairs objects therefore share it, and the mutex
// guards its fields.
struct State {
  std::mutex mutex;
  std::function<void(int)> on_open;
  int far_end = -1;
  std::uint16_t device = 0;
  int fail_next = 0;
};

State& state() {
  static State instance;
  return instance;
}

int open_pair(std::uint16_t device) {
  State& seam = state();
  std::unique_lock lock(seam.mutex);
  seam.device = device;
  // A set error is used up by one open: after fail_next(EBUSY) the first open returns -1 and the
  // second makes a pair.
  if (const int error = seam.fail_next; error != 0) {
    seam.fail_next = 0;
    errno = error;
    return -1;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  // An end that nobody collected is closed here, or its descriptor would leak.
  if (seam.far_end >= 0) ::close(seam.far_end);
  seam.far_end = -1;
  if (seam.on_open) {
    // Called from a copy with the mutex released, so the callback may use PacketPairs itself
    // without deadlock.
    const std::function<void(int)> on_open = seam.on_open;
    lock.unlock();
    on_open(ends[1]);
  } else {
    seam.far_end = ends[1];
  }
  return ends[0];
}

}  // namespace

PacketPairs::PacketPairs(std::function<void(int far_end)> on_open) {
  State& seam = state();
  std::lock_guard lock(seam.mutex);
  seam.on_open = std::move(on_open);
  bthw_test_hci_system(open_pair, nullptr);
}

PacketPairs::~PacketPairs() {
  bthw_test_hci_system(nullptr, nullptr);
  State& seam = state();
  std::lock_guard lock(seam.mutex);
  if (seam.far_end >= 0) ::close(seam.far_end);
  seam.far_end = -1;
  seam.on_open = nullptr;
  seam.fail_next = 0;
}

int PacketPairs::far_end() {
  State& seam = state();
  std::lock_guard lock(seam.mutex);
  // Ownership passes to the caller, and the -1 left behind keeps the destructor from closing that
  // descriptor too.
  return std::exchange(seam.far_end, -1);
}

std::uint16_t PacketPairs::device() const {
  State& seam = state();
  std::lock_guard lock(seam.mutex);
  return seam.device;
}

void PacketPairs::fail_next(int error) {
  State& seam = state();
  std::lock_guard lock(seam.mutex);
  seam.fail_next = error;
}

void PacketPairs::list_controllers_from(const std::string& dir) {
  bthw_test_hci_system(open_pair, dir.c_str());
}

}  // namespace hci_seam
