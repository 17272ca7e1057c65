/*
 * Runs a simulated controller on its own thread behind one end of a packet socket. The loop brings
 * the simulation up to the present, then sleeps until its next deadline, a host packet or the stop
 * signal. A packet is recorded, then handed to the controller, whose answers leave through the
 * send callback.
 */
#include "packet_controller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace hci_seam {

PacketController::PacketController(int fd, const bthw::sim::Scenario& scenario, double time_scale)
    : fd_(fd),
      stop_(::eventfd(0, EFD_CLOEXEC)),
      time_scale_(time_scale),
      origin_(Clock::now()),
      controller_(scenario,
                  [this](std::span<const std::uint8_t> packet) {
                    // A host gone away loses the packet, as it would on a real link.
                    (void)::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
                  }),
      thread_([this] { run(); }) {}

PacketController::~PacketController() {
  // Makes stop_ readable, which wakes the loop even from a poll without timeout. The join comes
  // before the closes because the thread still uses both descriptors.
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
  ::close(fd_);
}

std::vector<peer::Bytes> PacketController::packets() {
  std::lock_guard lock(mutex_);
  return packets_;
}

bthw::sim::Micros PacketController::simulated(Clock::time_point at) const {
  const std::chrono::duration<double, std::micro> elapsed = at - origin_;
  // At a scale of 0.01, 20 ms of real time give 20000 / 0.01 = 2000000 simulated microseconds.
  return std::chrono::floor<bthw::sim::Micros>(elapsed / time_scale_);
}

void PacketController::run() {
  // Room for the largest ACL packet: type byte, four header bytes, 65535 of data.
  std::array<std::uint8_t, 1 + 4 + 65535> packet{};
  for (;;) {
    controller_.advance(simulated(Clock::now()));
    int wait_ms = -1;
    if (const auto due = controller_.next_deadline(); due) {
      const std::chrono::duration<double, std::micro> real = *due * time_scale_;
      const auto left = origin_ + std::chrono::ceil<Clock::duration>(real) - Clock::now();
      // Rounded up, so poll does not wake just short of the deadline and spin; an overdue one
      // gives 0.
      wait_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    const ssize_t count = ::recv(fd_, packet.data(), packet.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;  // the host closed its end
    const std::span<const std::uint8_t> bytes(packet.data(), static_cast<std::size_t>(count));
    {
      std::lock_guard lock(mutex_);
      packets_.emplace_back(bytes.begin(), bytes.end());
    }
    controller_.receive_h4(bytes, simulated(Clock::now()));
  }
}

}  // namespace hci_seam
