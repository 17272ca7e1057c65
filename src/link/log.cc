// Entry trace and byte dump.
#include "link/log.h"

namespace bthw::log {

void trace_entry(const char* label, int line) { BTHW_LOG(kWarn, "%s #%d", label, line); }

// Each byte is its own log call, so a 4-byte command makes five; an empty span logs only the
// direction line.
void dump(const char* label, Direction direction, std::span<const std::uint8_t> bytes) {
  if (direction == Direction::kWrite) {
    BTHW_LOG(kDebug, "%s: write:\n", label);
  } else {
    BTHW_LOG(kDebug, "%s: read:\n", label);
  }
  for (const std::uint8_t value : bytes) {
    // %x takes an unsigned int, but a bare uint8_t would promote to int; 5 prints as 05.
    BTHW_LOG(kDebug, "%s: %02x\n", label, static_cast<unsigned>(value));
  }
}

}  // namespace bthw::log
