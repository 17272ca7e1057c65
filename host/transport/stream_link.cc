// H4 over a stream descriptor (socket or serial port): whole writes, exact reads, each wait
// bounded by the timeout and cut short by shut_down().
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

using Clock = std::chrono::steady_clock;

class StreamLink final : public Link {
 public:
  StreamLink(int fd, int wake, bool socket, std::chrono::milliseconds timeout,
             std::shared_ptr<Capture> capture)
      : fd_(fd), wake_(wake), socket_(socket), timeout_(timeout), tap_(std::move(capture)) {}

  ~StreamLink() override {
    ::close(fd_);
    ::close(wake_);
  }
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  std::int32_t send(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    Clock::time_point give_up = Clock::now() + timeout_;
    while (done < bytes.size()) {
      if (closed_.load()) return fail(EBADF);
      const std::span<const std::uint8_t> rest = bytes.subspan(done);
      const ssize_t written = socket_ ? ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL)
                                      : ::write(fd_, rest.data(), rest.size());
      if (written > 0) {
        const auto count = static_cast<std::size_t>(written);
        tap_.pass(Direction::kSent, rest.first(count));
        done += count;
        give_up = Clock::now() + timeout_;
        continue;
      }
      const int error = written == 0 ? EIO : errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!wait(POLLOUT, give_up)) return -1;
        continue;
      }
      return fail(error);
    }
    return static_cast<std::int32_t>(bytes.size());
  }

  std::int32_t receive(std::span<std::uint8_t> buffer) override {
    std::size_t got = 0;
    Clock::time_point give_up = Clock::now() + timeout_;
    while (got < buffer.size()) {
      if (closed_.load()) return fail(EBADF);
      if (const int error = ended_.load(); error != 0) return fail(error);
      const std::span<std::uint8_t> rest = buffer.subspan(got);
      const ssize_t count = ::read(fd_, rest.data(), rest.size());
      if (count > 0) {
        const auto taken = static_cast<std::size_t>(count);
        tap_.pass(Direction::kReceived, rest.first(taken));
        got += taken;
        give_up = Clock::now() + timeout_;
        continue;
      }
      if (count == 0) {
        // The controller closed the link (a terminal hung up); so does every later read.
        ended_.store(socket_ ? ECONNRESET : EIO);
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!wait(POLLIN, give_up)) return -1;
        continue;
      }
      // A serial line that hangs up reads as EIO from then on.
      if (error == EIO) ended_.store(EIO);
      return fail(error);
    }
    return static_cast<std::int32_t>(buffer.size());
  }

  void shut_down() override {
    closed_.store(true);
    const std::uint64_t one = 1;
    // Wakes every waiting call; eventfd writes of 1 do not fail short of overflow.
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  static std::int32_t fail(int error) {
    errno = error;
    return -1;
  }

  static bool stop(int error) {
    errno = error;
    return false;
  }

  // Until the descriptor is ready for events; false with errno ETIMEDOUT at give_up, or EBADF
  // once the link is shut down.
  bool wait(short events, Clock::time_point give_up) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) return stop(ETIMEDOUT);
      pollfd watched[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(watched, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (watched[1].revents != 0) return stop(EBADF);
      // Readable, writable, hung up or in error: the next call says which.
      if (watched[0].revents != 0) return true;
    }
  }

  const int fd_;
  const int wake_;
  const bool socket_;
  const std::chrono::milliseconds timeout_;
  std::atomic<bool> closed_{false};
  std::atomic<int> ended_{0};  // errno of a link the controller has closed
  Tap tap_;
};

}  // namespace

std::unique_ptr<Link> make_stream_link(int fd, bool socket, const Settings& settings,
                                       std::shared_ptr<Capture> capture) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  return std::make_unique<StreamLink>(fd, wake, socket, settings.timeout, std::move(capture));
}

}  // namespace bthw::transport
