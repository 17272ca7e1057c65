// H4 over a stream descriptor (socket or serial port): whole writes, exact reads, each read
// bounded by one deadline and cut short by shut_down(); and the descriptor links' shared loop.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "link.h"

namespace bthw::transport {
namespace {

class StreamLink final : public DescriptorLink {
 public:
  StreamLink(int fd, int wake, bool socket, std::chrono::milliseconds timeout)
      : DescriptorLink(fd, wake), socket_(socket), timeout_(timeout) {}

  std::int32_t send(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    // A write waits only while the controller takes nothing: large writes go out in pieces.
    Deadline give_up(timeout_);
    while (done < bytes.size()) {
      const std::span<const std::uint8_t> rest = bytes.subspan(done);
      const ssize_t written = ready_call(POLLOUT, give_up, [&] {
        return socket_ ? ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL)
                       : ::write(fd_, rest.data(), rest.size());
      });
      if (written < 0) return failed_send(errno);
      if (written == 0) return failed_send(EIO);
      const auto count = static_cast<std::size_t>(written);
      tap_.pass(Direction::kSent, rest.first(count));
      done += count;
      give_up = Deadline(timeout_);
    }
    return static_cast<std::int32_t>(bytes.size());
  }

  std::int32_t receive(std::span<std::uint8_t> buffer) override {
    std::size_t got = 0;
    const Deadline give_up(timeout_);
    while (got < buffer.size()) {
      if (closed()) return failed_receive(EBADF);
      if (const int error = ended_.load(); error != 0) return failed_receive(error);
      const std::span<std::uint8_t> rest = buffer.subspan(got);
      const ssize_t count =
          ready_call(POLLIN, give_up, [&] { return ::read(fd_, rest.data(), rest.size()); });
      if (count > 0) {
        const auto taken = static_cast<std::size_t>(count);
        tap_.pass(Direction::kReceived, rest.first(taken));
        got += taken;
        continue;
      }
      if (count == 0) {
        // The controller closed the link (a terminal hung up); so does every later read.
        ended_.store(socket_ ? ECONNRESET : EIO);
        continue;
      }
      const int error = errno;
      // A serial line that hangs up reads as EIO from then on.
      if (error == EIO) ended_.store(EIO);
      return failed_receive(error);
    }
    return static_cast<std::int32_t>(buffer.size());
  }

 private:
  std::int32_t failed_send(int error) {
    tap_.drop(Direction::kSent);
    errno = error;
    return -1;
  }

  std::int32_t failed_receive(int error) {
    tap_.drop(Direction::kReceived);
    errno = error;
    return -1;
  }

  const bool socket_;
  const std::chrono::milliseconds timeout_;
  std::atomic<int> ended_{0};  // errno of a link the controller has closed
};

bool stop(int error) {
  errno = error;
  return false;
}

}  // namespace

DescriptorLink::~DescriptorLink() {
  ::close(fd_);
  ::close(wake_);
}

void DescriptorLink::shut_down() {
  closed_.store(true);
  const std::uint64_t one = 1;
  // Wakes every waiting call; eventfd writes of 1 do not fail short of overflow.
  (void)!::write(wake_, &one, sizeof one);
}

int Deadline::poll_milliseconds() const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

bool wait_ready(int fd, short events, int wake, const Deadline& deadline) {
  for (;;) {
    const int left = deadline.poll_milliseconds();
    if (left == 0) return stop(ETIMEDOUT);
    pollfd watched[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(watched, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (watched[1].revents != 0) return stop(EBADF);
    // Readable, writable, hung up or in error: the next call says which.
    if (watched[0].revents != 0) return true;
  }
}

std::unique_ptr<Link> make_stream_link(int fd, bool socket, const Settings& settings) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  return std::make_unique<StreamLink>(fd, wake, socket, settings.timeout);
}

}  // namespace bthw::transport
