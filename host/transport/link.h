// One open controller behind a descriptor of the host transport: the embedded simulated
// controller, H4 over a socket or a serial port, or a kernel controller's HCI user channel.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "btsnoop.h"
#include "settings.h"
#include "sim_controller.h"

namespace bthw::transport {

using Clock = std::chrono::steady_clock;

// The wait of one request: everything it asks for must arrive (or go out) by then, however the
// bytes come, so that a controller dripping one byte at a time cannot stretch a call.
class Deadline {
 public:
  explicit Deadline(Clock::duration wait) : at_(Clock::now() + wait) {}
  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  // What is left for poll(), rounded up to whole milliseconds; 0 once passed.
  int poll_milliseconds() const;

 private:
  Clock::time_point at_;
};

// Until fd is ready for events or the wake descriptor is readable; false with errno ETIMEDOUT
// at the deadline, or EBADF once woken. A signal does not end the wait.
bool wait_ready(int fd, short events, int wake, const Deadline& deadline);

class Link {
 public:
  virtual ~Link() = default;
  // Writes all the bytes: their count, or -1 with errno. ETIMEDOUT when the controller took
  // no byte for the settings' timeout.
  virtual std::int32_t send(std::span<const std::uint8_t> bytes) = 0;
  // Fills the whole buffer in arrival order: its size, or -1 with errno. ETIMEDOUT when the
  // whole count did not arrive within the settings' timeout from the call; the bytes taken by
  // a failed read are dropped, and so is the packet they belonged to in the capture.
  virtual std::int32_t receive(std::span<std::uint8_t> buffer) = 0;
  // Closes the link: a blocked call fails at once, later ones too, with EBADF.
  virtual void shut_down() = 0;

  // Records this link's traffic from now on; set before the first call.
  void record_to(std::shared_ptr<Capture> capture) { tap_.attach(std::move(capture)); }

 protected:
  Tap tap_;
};

// A link over a descriptor it owns and an eventfd that wakes its waits: one shut_down and one
// read or write loop for the links whose calls wait in poll.
class DescriptorLink : public Link {
 public:
  DescriptorLink(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~DescriptorLink() override;
  DescriptorLink(const DescriptorLink&) = delete;
  DescriptorLink& operator=(const DescriptorLink&) = delete;

  void shut_down() final;

 protected:
  // One call of `io` (a read, recvmsg, write or send of fd_) that moved bytes or failed for
  // good: it is called again after EINTR, and after EAGAIN once fd_ is ready for `events`. Its
  // result, or -1 with errno: ETIMEDOUT at the deadline, EBADF once shut down.
  template <typename Io>
  ssize_t ready_call(short events, const Deadline& deadline, Io io) {
    for (;;) {
      if (closed()) return refuse(EBADF);
      const ssize_t result = io();
      if (result >= 0) return result;
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) return -1;
      if (!wait_ready(fd_, events, wake_, deadline)) return -1;
    }
  }
  bool closed() const { return closed_.load(); }
  static ssize_t refuse(int error) {
    errno = error;
    return -1;
  }

  const int fd_;

 private:
  const int wake_;
  std::atomic<bool> closed_{false};
};

// H4 over an open descriptor, which the link owns from now on. A socket is written with
// MSG_NOSIGNAL, so that a peer gone away gives EPIPE rather than a signal.
std::unique_ptr<Link> make_stream_link(int fd, bool socket, const Settings& settings);

// Null with errno and a one-line reason when the controller cannot be opened.
std::unique_ptr<Link> open_sim(const Settings& settings);
// The simulated controller opened last, as an RF tester sees it (sim_rf_tester.h).
std::optional<sim::Transmission> sim_transmission();
bool sim_tester_sends(std::uint64_t packets, double level_dbm);
std::unique_ptr<Link> open_socket(const Settings& settings, std::string& reason);
std::unique_ptr<Link> open_serial(const Settings& settings, std::string& reason);
// Through hci::current_system() (hci_socket.h).
std::unique_ptr<Link> open_hci(const Settings& settings, std::string& reason);

}  // namespace bthw::transport
