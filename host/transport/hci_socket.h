// The kernel's HCI user channel: a raw Bluetooth HCI socket bound to one controller, which
// gives this process the controller alone, every packet unfiltered, each read and each write
// one whole packet with its H4 indicator first. The constants and the address are the
// kernel's ABI, written out here.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace bthw::transport::hci {

inline constexpr int kAfBluetooth = 31;
inline constexpr int kBtProtoHci = 1;
inline constexpr unsigned short kChannelUser = 1;

// The kernel's struct sockaddr_hci.
struct sockaddr_hci {
  sa_family_t hci_family;
  unsigned short hci_dev;
  unsigned short hci_channel;
};
static_assert(sizeof(sockaddr_hci) == 6);

// A packet of any kind fits: an ACL packet of 65535 data bytes is the largest.
inline constexpr std::size_t kLargestPacket = 1 + 4 + 65535;

// Opens controller hci<device> on the user channel: a non-blocking descriptor, or -1 with
// errno (EBUSY while the system has the controller up, EPERM without CAP_NET_ADMIN, ENODEV
// when there is no such controller, EAFNOSUPPORT when the kernel has no Bluetooth sockets).
using Opener = int (*)(std::uint16_t device);

// What the link needs from the host, replaceable so that tests can stand in for a kernel.
struct System {
  Opener open;
  std::string controllers_dir;  // one entry hciN per controller
};

// The kernel's user channel and /sys/class/bluetooth.
System kernel_system();

// The system the next opens use; kernel_system() until set_system() replaces it.
System current_system();
void set_system(System system);

}  // namespace bthw::transport::hci
