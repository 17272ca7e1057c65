// The scripted controller's server thread: one connection at a time, H4 commands in, events out.
#include "scripted_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tool_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The commands the library sends, each answered by a Command Complete with status 0, or for
// the inquiry a Command Status.
constexpr std::uint16_t kAnswered[] = {0x0c03, 0x0c05, 0x0c1a, 0x1803, 0xfc79,
                                       0xfc0d, 0x201d, 0x201e, 0x201f};

// Until all bytes have gone, the peer has, or the wake descriptor is readable.
bool send_all(int link, int wake, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd watched[2] = {{link, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake byte is never read out of the pipe, so once written it ends this wait and every
    // later one. It is checked before the link, so stopping wins over a peer that is still
    // reading.
    if (watched[1].revents != 0) return false;
    // MSG_DONTWAIT keeps a full socket buffer from blocking here, where the wake descriptor could
    // not interrupt; EAGAIN goes back to poll instead. MSG_NOSIGNAL turns a vanished peer into an
    // error return rather than a SIGPIPE that would kill the test process.
    const ssize_t sent =
        ::send(link, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// Until count bytes have come, the peer has gone, or the wake descriptor is readable.
bool receive_all(int link, int wake, std::uint8_t* into, std::size_t count) {
  // A count of 0 succeeds without polling, which is what a command without parameters needs.
  while (count > 0) {
    pollfd watched[2] = {{link, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watched[1].revents != 0) return false;
    const ssize_t got = ::recv(link, into, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// The opcode goes back low byte first: 0x0c03 yields 04 0e 04 01 03 0c 00.
Bytes answer(std::uint16_t opcode) {
  const auto low = static_cast<std::uint8_t>(opcode & 0xff);
  const auto high = static_cast<std::uint8_t>(opcode >> 8);
  // Command Status carries the status before the packet count, Command Complete the count first
  // and the status last, so the 0x00 sits in different places.
  if (opcode == kInquiry) return {0x04, 0x0f, 0x04, 0x00, 0x01, low, high};
  for (const std::uint16_t known : kAnswered) {
    if (known == opcode) return {0x04, 0x0e, 0x04, 0x01, low, high, 0x00};
  }
  return {0x04, 0x0f, 0x04, 0x01, 0x01, low, high};  // Unknown HCI Command
}

}  // namespace

ScriptedController::ScriptedController(Hostility hostility, std::uint16_t trigger)
    : hostility_(hostility), trigger_(trigger) {
  socket_path_ = directory_.path("controller");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size less one keep the path terminated; a longer path would be cut.
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted controller socket");
  }
  // Started last, because serve() uses the listener and the wake pipe at once. Clients may connect
  // as soon as the constructor returns, since the socket already listens.
  server_ = std::thread([this] { serve(); });
}

// The flag ends loops that test it and the byte ends blocked polls. The descriptors are closed
// only after the join, while no thread can still use them.
ScriptedController::~ScriptedController() {
  stopping_.store(true);
  const char stop = 's';
  (void)!::write(wake_[1], &stop, 1);
  server_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ScriptedController::serve() {
  while (!stopping_.load()) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
    // An interrupted poll also lands here, with both revents still 0 from their initialisation.
    if (watched[0].revents == 0) continue;
    const int link = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (link < 0) continue;
    converse(link);
  }
}

// Owns link and closes it on every way out, so a return from turn_hostile() hangs up on the peer.
void ScriptedController::converse(int link) {
  for (;;) {
    std::array<std::uint8_t, 4> header{};
    if (!receive_all(link, wake_[0], header.data(), header.size()) || header[0] != 0x01) break;
    // Parameters are read only to reach the next command's header; 255 bytes hold whatever the
    // one-byte length can announce.
    std::array<std::uint8_t, 255> parameters{};
    if (!receive_all(link, wake_[0], parameters.data(), header[3])) break;
    // Bytes 03 0c make 0x0c03.
    const auto opcode = static_cast<std::uint16_t>(header[1] | header[2] << 8);
    if (!send_all(link, wake_[0], answer(opcode))) break;
    if (opcode == trigger_) {
      // Set after the trigger's normal answer has been sent and before any hostile byte.
      triggered_.store(true);
      turn_hostile(link);
      break;
    }
  }
  ::close(link);
}

void ScriptedController::turn_hostile(int link) {
  switch (hostility_) {
    case Hostility::kHangUp:
      return;
    case Hostility::kDrip: {
      // Handle 0x0002, first flushable packet, 500 bytes of data: 505 in all.
      if (!send_all(link, wake_[0], {0x02, 0x02, 0x20, 0xf4, 0x01})) return;
      for (int i = 0; i < 500; ++i) {
        pollfd watched = {wake_[0], POLLIN, 0};
        // The poll doubles as the 100 ms timer: 0 means the time passed, anything else ends the
        // drip. All 500 bytes take at least 50 s.
        if (::poll(&watched, 1, 100) != 0 || !send_all(link, wake_[0], {0x5a})) return;
        dripped_.fetch_add(1);
      }
      return;
    }
    case Hostility::kHalfPacket: {
      // An event announcing 10 parameter bytes, of which 2 come.
      if (!send_all(link, wake_[0], {0x04, 0x0e, 0x0a, 0x01, 0x03})) return;
      // Only the wake descriptor is watched, so the link stays open until destruction, even if the
      // peer leaves.
      pollfd watched = {wake_[0], POLLIN, 0};
      ::poll(&watched, 1, -1);
      return;
    }
    case Hostility::kFlood:
      // The low 24 bits of n fill the first three address bytes, lowest first: n = 0x010203 gives
      // 03 02 01. Addresses repeat after 16777216 results.
      for (std::uint32_t n = 0; !stopping_.load(); ++n) {
        // One response, its address counting up, page scan R1, class and clock offset.
        const Bytes result = {0x04,
                              0x02,
                              0x0f,
                              0x01,
                              static_cast<std::uint8_t>(n),
                              static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n >> 16),
                              0x10,
                              0x5e,
                              0x00,
                              0x01,
                              0x00,
                              0x00,
                              0x0c,
                              0x02,
                              0x5a,
                              0x34,
                              0x12};
        if (!send_all(link, wake_[0], result)) return;
      }
      return;
  }
}

}  // namespace tool_test
