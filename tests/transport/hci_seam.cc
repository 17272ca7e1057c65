// The transport built for tests exports one more entry point: the HCI link's system, so that a
// test stands in for the kernel's user channel and /sys/class/bluetooth.
#include "hci_seam.h"

#include "hci_socket.h"

extern "C" __attribute__((visibility("default"))) void bthw_test_hci_system(
    int (*open)(std::uint16_t device), const char* controllers_dir) {
  using bthw::transport::hci::System;
  System system = bthw::transport::hci::kernel_system();
  if (open != nullptr) system.open = open;
  if (controllers_dir != nullptr) system.controllers_dir = controllers_dir;
  bthw::transport::hci::set_system(system);
}
