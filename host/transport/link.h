// One open controller behind a descriptor of the host transport: the embedded simulated
// controller, H4 over a socket or a serial port, or a kernel controller's HCI user channel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "btsnoop.h"
#include "settings.h"

namespace bthw::transport {

class Link {
 public:
  virtual ~Link() = default;
  // Writes all the bytes: their count, or -1 with errno.
  virtual std::int32_t send(std::span<const std::uint8_t> bytes) = 0;
  // Fills the whole buffer in arrival order: its size, or -1 with errno. ETIMEDOUT when no
  // byte came for the settings' timeout; the bytes taken by a failed read are dropped.
  virtual std::int32_t receive(std::span<std::uint8_t> buffer) = 0;
  // Closes the link: a blocked call fails at once, later ones too, with EBADF.
  virtual void shut_down() = 0;
};

// H4 over an open descriptor, which the link owns from now on. A socket is written with
// MSG_NOSIGNAL, so that a peer gone away gives EPIPE rather than a signal.
std::unique_ptr<Link> make_stream_link(int fd, bool socket, const Settings& settings,
                                       std::shared_ptr<Capture> capture);

// Null with errno and a one-line reason when the controller cannot be opened.
std::unique_ptr<Link> open_sim(const Settings& settings, std::shared_ptr<Capture> capture);
std::unique_ptr<Link> open_socket(const Settings& settings, std::shared_ptr<Capture> capture,
                                  std::string& reason);
std::unique_ptr<Link> open_serial(const Settings& settings, std::shared_ptr<Capture> capture,
                                  std::string& reason);
// Through hci::current_system() (hci_socket.h).
std::unique_ptr<Link> open_hci(const Settings& settings, std::shared_ptr<Capture> capture,
                               std::string& reason);

}  // namespace bthw::transport
