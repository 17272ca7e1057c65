// Opening a controller's user channel, and the system the HCI link opens through.
#include "hci_socket.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace bthw::transport::hci {
namespace {

int open_user_channel(std::uint16_t device) {
  const int fd = ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kBtProtoHci);
  if (fd < 0) return -1;
  sockaddr_hci address{};
  address.hci_family = kAfBluetooth;
  address.hci_dev = device;
  address.hci_channel = kChannelUser;
  // The bind takes the controller from the system and brings it up for this socket alone.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

struct Current {
  std::mutex mutex;
  System system = kernel_system();
};

Current& current() {
  static Current instance;
  return instance;
}

}  // namespace

System kernel_system() { return {open_user_channel, "/sys/class/bluetooth"}; }

System current_system() {
  Current& state = current();
  std::lock_guard lock(state.mutex);
  return state.system;
}

void set_system(System system) {
  Current& state = current();
  std::lock_guard lock(state.mutex);
  state.system = std::move(system);
}

}  // namespace bthw::transport::hci
