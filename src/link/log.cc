// Entry trace and byte dump.
#include "link/log.h"

namespace bthw::log {

void trace_entry(const char* label, int line) { print(Priority::kWarn, "%s #%d", label, line); }

void dump(const char* label, Direction direction, std::span<const std::uint8_t> bytes) {
  print(Priority::kDebug, direction == Direction::kWrite ? "%s: write:\n" : "%s: read:\n", label);
  for (const std::uint8_t value : bytes) {
    print(Priority::kDebug, "%s: %02x\n", label, static_cast<unsigned>(value));
  }
}

}  // namespace bthw::log
