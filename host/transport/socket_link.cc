// Opening H4 over a stream socket: unix:PATH or tcp:HOST:PORT, connected within the timeout.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link.h"

namespace bthw::transport {
namespace {

// A connected non-blocking socket, or -1 with errno.
int connect_within(int family, const sockaddr* address, socklen_t length,
                   std::chrono::milliseconds timeout) {
  // The descriptor stays non-blocking after the connect, so later reads and writes on it have to
  // wait through poll.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int error = 0;
  if (::connect(fd, address, length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Set once outside the loop, so a poll interrupted by a signal resumes with only the time
      // left; once that is used up, poll gets 0 and returns at once.
      const Deadline give_up(timeout);
      pollfd watched = {fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&watched, 1, give_up.poll_milliseconds());
      } while (ready < 0 && errno == EINTR);
      socklen_t size = sizeof error;
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        // Writability only means that the attempt has ended. SO_ERROR tells how, and replaces
        // EINPROGRESS in error: 0 when connected, ECONNREFUSED when refused.
        error = errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
    }
  }
  if (error != 0) {
    ::close(fd);
    // Set after close, which may overwrite errno.
    errno = error;
    return -1;
  }
  return fd;
}

int connect_unix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating NUL too, so the path must be shorter than sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked in settings
  return connect_within(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                        timeout);
}

int connect_tcp(const Settings& settings, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int status =
          ::getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &found);
      status != 0) {
    reason = std::string("cannot resolve ") + settings.host + ": " + ::gai_strerror(status);
    // Only EAI_SYSTEM leaves a meaningful errno; other resolver codes are not errno values.
    errno = status == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return -1;
  }
  int fd = -1;
  int error = ECONNREFUSED;
  for (const addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    // Each address gets the full timeout: with 2000 ms, two that never answer take about 4 s. The
    // last failure is the one reported.
    fd = connect_within(at->ai_family, at->ai_addr, at->ai_addrlen, settings.timeout);
    if (fd < 0) error = errno;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  const int on = 1;
  // Each command is one small write: send it at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

std::unique_ptr<Link> open_socket(const Settings& settings, std::string& reason) {
  const bool tcp = settings.backend == Backend::kTcp;
  const std::string name =
      tcp ? "tcp:" + settings.host + ":" + settings.port : "unix:" + settings.path;
  const int fd =
      tcp ? connect_tcp(settings, reason) : connect_unix(settings.path, settings.timeout);
  if (fd < 0) {
    const int error = errno;
    // A resolver failure has already filled reason, and its text is kept.
    if (reason.empty()) reason = "cannot connect to " + name + ": " + std::strerror(error);
    errno = error;
    return nullptr;
  }
  // The link takes over fd, and make_stream_link closes it on failure, so it must not be closed
  // here.
  std::unique_ptr<Link> link = make_stream_link(fd, true, settings);
  if (!link) reason = "cannot open " + name + ": " + std::strerror(errno);
  return link;
}

}  // namespace bthw::transport
