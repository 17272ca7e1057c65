/*
 * Connects to a Unix-domain stream socket whose path comes from the environment or a default, and
 * tells whether it is served by connecting and closing again at once.
 */
#include "btvirt_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace btvirt {

std::string socket_path() {
  const char* path = std::getenv("BTHW_BTVIRT_SOCKET");
  // A variable that is set but empty counts as unset.
  return path != nullptr && *path != '\0' ? path : "/tmp/bt-server-bredr";
}

int connect_to(const std::string& path) {
  sockaddr_un address{};
  // The path and its terminating NUL must both fit in sun_path, so a path of exactly that size is
  // refused too.
  if (path.size() >= sizeof address.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

bool serving(const std::string& path) {
  const int fd = connect_to(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string not_serving_reason(const std::string& path) {
  return "BlueZ's virtual controller is not serving " + path +
         " (install bluez-test-tools and run scripts/btvirt.sh start, or name another socket "
         "in BTHW_BTVIRT_SOCKET)";
}

}  // namespace btvirt
