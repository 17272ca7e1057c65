// Opening H4 over a UART: raw 8N1 at one of the usual HCI rates, RTS/CTS on request.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link.h"
#include "serial_rates.h"

namespace bthw::transport {
namespace {

// Raw bytes, 8 data bits, no parity, one stop bit, receiver on, modem lines ignored.
bool configure(int fd, const Settings& settings, std::string& step) {
  termios mode{};
  const SerialRate* rate = find_serial_rate(settings.baud);
  if (rate == nullptr) {
    step = "set the rate of";
    errno = EINVAL;
    return false;
  }
  const speed_t speed = rate->speed;
  step = "read the line settings of";
  if (::tcgetattr(fd, &mode) != 0) return false;
  ::cfmakeraw(&mode);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  mode.c_cflag |= CS8 | CLOCAL | CREAD;
  if (settings.flow_control) mode.c_cflag |= CRTSCTS;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  step = "set the line settings of";
  if (::cfsetispeed(&mode, speed) != 0 || ::cfsetospeed(&mode, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &mode) != 0) {
    return false;
  }
  // tcsetattr succeeds when any of the settings took; the rate must have.
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0) return false;
  if (::cfgetospeed(&applied) != speed) {
    step = "set the rate of";
    errno = EINVAL;
    return false;
  }
  // Whatever the line held before the open is no answer to what comes next.
  ::tcflush(fd, TCIOFLUSH);
  return true;
}

}  // namespace

std::unique_ptr<Link> open_serial(const Settings& settings, std::string& reason) {
  const int fd = ::open(settings.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    reason = "cannot open serial device " + settings.path + ": " + std::strerror(error);
    errno = error;
    return nullptr;
  }
  std::string step;
  if (::isatty(fd) == 0) {
    reason = settings.path + " is not a terminal";
    ::close(fd);
    errno = ENOTTY;
    return nullptr;
  }
  if (!configure(fd, settings, step)) {
    const int error = errno;
    reason = "cannot " + step + " " + settings.path + ": " + std::strerror(error);
    ::close(fd);
    errno = error;
    return nullptr;
  }
  std::unique_ptr<Link> link = make_stream_link(fd, false, settings);
  if (!link) reason = "cannot open " + settings.path + ": " + std::strerror(errno);
  return link;
}

}  // namespace bthw::transport
