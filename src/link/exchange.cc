// The command exchange shared by every operation.
#include "link/exchange.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "link/log.h"
#include "link/state.h"

namespace bthw::link {

using log::Direction;

bool begin(const char* label, int line) {
  log::trace_entry(label, line);
  return guards_pass(label);
}

// Stops at the first failure, leaving later replies unread; last_reply may already hold bytes when
// the result is false, so callers use it only after true.
bool run(const Exchange& exchange, std::span<const std::uint8_t> command,
         std::span<std::uint8_t> last_reply) {
  if (send(command) < 0) {
    // Saved before the logging call, which may itself change errno.
    const int error = errno;
    exchange.send_failure(exchange.label, error);
    return false;
  }
  log::dump(exchange.label, Direction::kWrite, command);

  for (std::size_t i = 0; i < exchange.replies.size(); ++i) {
    const Reply& reply = exchange.replies[i];
    std::array<std::uint8_t, kMaxReplyLength> local{};
    const bool keep = i + 1 == exchange.replies.size() && !last_reply.empty();
    std::span<std::uint8_t> buffer = keep ? last_reply : std::span<std::uint8_t>(local);
    // Checked before first() and std::equal, which would otherwise run past the buffer; a reply
    // over 32 bytes fits only as the last one, in a large enough last_reply.
    if (reply.length > buffer.size() || reply.expected.size() > reply.length) {
      return false;  // a malformed description, never a controller's doing
    }
    buffer = buffer.first(reply.length);
    if (receive(buffer) < 0) {
      const int error = errno;
      reply.receive_failure(exchange.label, error);
      return false;
    }
    log::dump(exchange.label, Direction::kRead, buffer);
    // Only the expected prefix counts: a Connection Complete has 14 bytes read but 4 compared.
    if (!std::equal(reply.expected.begin(), reply.expected.end(), buffer.begin())) {
      BTHW_LOG(kError, "%s: Receive unexpected event\n", exchange.label);
      return false;
    }
  }
  return true;
}

}  // namespace bthw::link
