// A controller the kernel drives, reached through its HCI user channel: whole packets on the
// socket, the byte stream of the other links above it. A read hands out the bytes of the
// packet at hand and takes the next packet when they run out; a write sends each packet it
// completes in one call, so a packet written in pieces still leaves whole.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "hci_socket.h"
#include "link.h"

namespace bthw::transport {
namespace {

// Closing the socket, as the link ends, hands the controller back to the system.
class HciLink final : public DescriptorLink {
 public:
  HciLink(int fd, int wake, std::chrono::milliseconds timeout)
      : DescriptorLink(fd, wake), timeout_(timeout) {}

  std::int32_t send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(send_mutex_);
    int error = 0;
    sent_.feed(
        bytes,
        [&](std::span<const std::uint8_t> packet) {
          if (error == 0 && !send_packet(packet)) error = errno;
        },
        [&](std::uint8_t) {
          if (error == 0) error = EINVAL;  // no packet starts with this byte
        });
    if (error != 0) {
      sent_.clear();
      return fail(error);
    }
    return static_cast<std::int32_t>(bytes.size());
  }

  std::int32_t receive(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(receive_mutex_);
    std::size_t got = 0;
    const Deadline give_up(timeout_);
    while (got < buffer.size()) {
      if (closed()) return fail(EBADF);
      if (taken_ < length_) {
        const std::size_t count = std::min(buffer.size() - got, length_ - taken_);
        std::memcpy(buffer.data() + got, packet_.data() + taken_, count);
        taken_ += count;
        got += count;
        continue;
      }
      if (ended_ != 0) return fail(ended_);
      iovec piece = {packet_.data(), packet_.size()};
      msghdr message{};
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      const ssize_t count =
          ready_call(POLLIN, give_up, [&] { return ::recvmsg(fd_, &message, 0); });
      if (count > 0) {
        // Nothing the controller can send is larger; the packet cannot be handed on whole.
        if ((message.msg_flags & MSG_TRUNC) != 0) return fail(EMSGSIZE);
        length_ = static_cast<std::size_t>(count);
        taken_ = 0;
        record(Direction::kReceived, std::span(packet_).first(length_));
        continue;
      }
      if (count == 0) {
        // The far end closed; so does every later read.
        ended_ = ECONNRESET;
        continue;
      }
      const int error = errno;
      // The controller is gone (unplugged, its driver unbound): the socket stays without one.
      if (error == EPIPE || error == ENODEV || error == ENETDOWN) ended_ = error;
      return fail(error);
    }
    return static_cast<std::int32_t>(buffer.size());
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

  // The socket frames each packet whole, in either direction: the capture takes it as it is.
  void record(Direction direction, std::span<const std::uint8_t> packet) {
    tap_.drop(direction);
    tap_.pass(direction, packet);
  }

  // One packet in one write; false with errno. The wait is for the controller to take it.
  bool send_packet(std::span<const std::uint8_t> packet) {
    const Deadline give_up(timeout_);
    const ssize_t written = ready_call(
        POLLOUT, give_up, [&] { return ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL); });
    if (written < 0) return false;
    if (written != static_cast<ssize_t>(packet.size())) {
      return stop(EIO);  // a packet socket takes a packet whole or not at all
    }
    record(Direction::kSent, packet);
    return true;
  }

  const std::chrono::milliseconds timeout_;

  std::mutex send_mutex_;
  h4_stream::Splitter sent_;  // the host's bytes, until they complete a packet

  std::mutex receive_mutex_;
  std::array<std::uint8_t, hci::kLargestPacket> packet_{};  // the packet being handed out
  std::size_t length_ = 0;
  std::size_t taken_ = 0;
  int ended_ = 0;  // errno of a link without a controller any more
};

// The controllers hciN present under dir, by number.
std::vector<unsigned> controllers(const std::string& dir) {
  std::vector<unsigned> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // hciN alone; hciN:M entries are its connections.
    if (name.size() < 4 || name.size() > 8 || name.compare(0, 3, "hci") != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    found.push_back(static_cast<unsigned>(std::stoul(name.substr(3))));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string program() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("PROGRAM") : path.string();
}

// What to do about a failed open, in one line.
std::string open_failure(int error, std::uint16_t device, const hci::System& system) {
  const std::string name = "hci" + std::to_string(device);
  const std::string index = std::to_string(device);
  switch (error) {
    case EBUSY:
      return name + " is in use by the system: `btmgmt --index " + index +
             " power off` (and keep bluetoothd from powering it back)";
    case EUSERS:
    case EALREADY:
      return name + " is already open on its user channel by another program";
    case EPERM:
    case EACCES:
      return "no permission to open " + name +
             ": the HCI user channel needs CAP_NET_ADMIN: run as root or grant the capability "
             "to the tool (`setcap cap_net_admin+ep " +
             program() + "`, its libraries then in the system's library path)";
    case ENODEV: {
      std::string present;
      for (const unsigned number : controllers(system.controllers_dir)) {
        present += (present.empty() ? "" : ", ") + std::string("hci") + std::to_string(number);
      }
      if (present.empty()) {
        return "no controller " + name +
               ": this host has none (is the dongle plugged in, its driver loaded?)";
      }
      return "no controller " + name + "; this host has " + present;
    }
    case EAFNOSUPPORT:
      return "cannot open " + name +
             ": this kernel has no Bluetooth sockets (AF_BLUETOOTH): load its bluetooth module "
             "(`modprobe bluetooth`) or use a kernel built with Bluetooth; a container uses its "
             "host's kernel";
    case ERFKILL:
      return name + " is blocked by rfkill: `rfkill unblock bluetooth`";
    default:
      return "cannot open " + name + " on its user channel: " + std::strerror(error);
  }
}

}  // namespace

std::unique_ptr<Link> open_hci(const Settings& settings, std::string& reason) {
  const hci::System system = hci::current_system();
  const int fd = system.open(settings.device);
  if (fd < 0) {
    const int error = errno;
    reason = open_failure(error, settings.device, system);
    errno = error;
    return nullptr;
  }
  // Whatever opened it, the link waits in poll.
  if (const int flags = ::fcntl(fd, F_GETFL);
      flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    reason = "cannot open hci" + std::to_string(settings.device) + ": " + std::strerror(error);
    errno = error;
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(fd);
    reason = "cannot open hci" + std::to_string(settings.device) + ": " + std::strerror(error);
    errno = error;
    return nullptr;
  }
  return std::make_unique<HciLink>(fd, wake, settings.timeout);
}

}  // namespace bthw::transport
