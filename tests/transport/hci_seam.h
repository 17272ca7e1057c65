// The HCI link over a packet socket pair in place of the kernel's user channel: the
// transport's end behaves as a user-channel socket does (one whole packet per read and per
// write), and the test holds the controller's end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Exported by the transport built for tests: the opener and the controllers' directory the
// next opens of hci:N use; null for the kernel's.
extern "C" void bthw_test_hci_system(int (*open)(std::uint16_t device),
                                     const char* controllers_dir);

namespace hci_seam {

// While in scope, each open of hci:N makes a SOCK_SEQPACKET pair and hands the transport one
// end; the other goes to on_open when given, or waits for far_end().
class PacketPairs {
 public:
  explicit PacketPairs(std::function<void(int far_end)> on_open = {});
  ~PacketPairs();
  PacketPairs(const PacketPairs&) = delete;
  PacketPairs& operator=(const PacketPairs&) = delete;

  // The controller's end of the last open, now the caller's to close; -1 when none is left.
  int far_end();
  // The controller number the last open asked for.
  std::uint16_t device() const;
  // The next open fails with this errno, as the kernel's would.
  void fail_next(int error);
  // Where a failed open looks for the controllers there are, in place of /sys/class/bluetooth.
  void list_controllers_from(const std::string& dir);
};

}  // namespace hci_seam
