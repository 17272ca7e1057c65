/*
 * Gives the transport tests scoped changes of the environment and of standard error, the peer's
 * side of unix, TCP and pseudo-terminal links, and bounded waits. The classes restore or close in
 * their destructors what they took. Failed setup calls throw with errno's text, while a silent
 * peer shows as -1 from accept_one or a short result from read_exactly.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace peer {
namespace {

constexpr int kPatienceMs = 5000;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// True also on hangup or error, which poll reports unasked, so the caller's next read or accept
// meets it. An interrupted poll starts the full wait again.
bool ready(int fd, short events) {
  pollfd watched = {fd, events, 0};
  int result = 0;
  do {
    result = ::poll(&watched, 1, kPatienceMs);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, since setenv may invalidate the string getenv returned. An unset
  // variable leaves saved_ empty, and the destructor then unsets it rather than setting it to "".
  if (const char* old = std::getenv(name); old != nullptr) saved_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char name[] = "/tmp/bthw-stderr-XXXXXX";
  // A file, unlike a pipe, cannot fill up and block the writer. Its name is removed at once; the
  // descriptor keeps it alive.
  file_ = ::mkstemp(name);
  if (file_ < 0) fail("mkstemp");
  ::unlink(name);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
  // The first call ends the capture: it puts the real standard error back and reads the file.
  // Later calls, the destructor's among them, return the same text.
  if (done_) return text_;
  done_ = true;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::lseek(file_, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(file_, buffer, sizeof buffer)) > 0;) {
    text_.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(file_);
  return text_;
}

Server Server::unix_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    fail("unix server at " + path);
  }
  return Server(fd, "unix:" + path);
}

Server Server::tcp_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for the
  // transport string.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("tcp server");
  }
  return Server(fd, "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
}

// The moved-from server holds -1, so its destructor closes nothing.
Server::Server(Server&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), transport_(std::move(other.transport_)) {}

Server::~Server() {
  if (fd_ >= 0) ::close(fd_);
}

int Server::accept_one() {
  if (!ready(fd_, POLLIN)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

Pty::Pty() {
  char name[64] = {};
  if (::openpty(&master_, &terminal_, name, nullptr, nullptr) != 0) fail("openpty");
  device_ = name;
}

Pty::~Pty() {
  close_master();
  ::close(terminal_);
}

void Pty::close_master() {
  if (master_ >= 0) ::close(master_);
  // Lets a test hang up early and the destructor call this again without closing a reused
  // descriptor number.
  master_ = -1;
}

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A nonzero exit status discards the output, so a result means the command succeeded.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

void write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("peer write");
    done += static_cast<std::size_t>(n);
  }
}

Bytes read_exactly(int fd, std::size_t count) {
  Bytes bytes(count);
  std::size_t got = 0;
  // The time limit applies to each wait, not to the whole read. If 3 of 5 bytes arrive before
  // silence or end of stream, the result has 3.
  while (got < count && ready(fd, POLLIN)) {
    const ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Works for threads of this process only. It tells that the thread sleeps, not in which call; a
// thread that has ended gives no line and so false after the full wait.
bool wait_until_blocked(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    // The state follows the parenthesised command name.
    const std::size_t close = line.rfind(')');
    // The name may itself hold parentheses, hence the last one: in "12 (a) b) S 1" the state is
    // two places after the second ")".
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace peer
