// The simulated controller at the far end of a packet socket, as a kernel's user channel
// serves a controller: each packet the host writes is read whole, each packet the controller
// sends goes out in one write.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "peer.h"
#include "sim_controller.h"

namespace hci_seam {

class PacketController {
 public:
  // Plays the scenario at fd, which it owns from now on; its clock starts now and runs at
  // time_scale real seconds per simulated second.
  PacketController(int fd, const bthw::sim::Scenario& scenario, double time_scale);
  ~PacketController();
  PacketController(const PacketController&) = delete;
  PacketController& operator=(const PacketController&) = delete;

  // What each read of the host's writes returned, in order.
  std::vector<peer::Bytes> packets();

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  bthw::sim::Micros simulated(Clock::time_point at) const;

  const int fd_;
  const int stop_;
  const double time_scale_;
  const Clock::time_point origin_;
  bthw::sim::Controller controller_;
  std::mutex mutex_;
  std::vector<peer::Bytes> packets_;
  std::thread thread_;
};

}  // namespace hci_seam
