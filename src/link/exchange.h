// The command exchange: send one command, read its events, compare each with what is
// expected. Operations describe their exchanges as data and run them here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/log.h"

namespace bthw::link {

// ERROR lines taking the label and errno.
inline constexpr log::NumberLine kReceiveCommandCompleteFailure =
    BTHW_NUMBER_LINE(kError, "%s: Receive command complete event fails errno %d\n");
inline constexpr log::NumberLine kReceiveConnectionCompleteFailure =
    BTHW_NUMBER_LINE(kError, "%s: Receive connection complete event fails errno %d\n");

// Largest event an exchange reads in one call.
inline constexpr std::size_t kMaxReplyLength = 32;

// One event read in one call and compared over its first expected.size() bytes.
struct Reply {
  std::size_t length;
  std::span<const std::uint8_t> expected;
  log::NumberLine receive_failure;  // ERROR line taking the label and errno
};

// The usual reply: a Command Complete read and compared whole.
constexpr Reply command_complete_reply(std::span<const std::uint8_t> expected) {
  return {expected.size(), expected, kReceiveCommandCompleteFailure};
}

// Replies are read in order; the last one is usually the Command Complete.
struct Exchange {
  const char* label;
  log::NumberLine send_failure;  // ERROR line taking the label and errno
  std::span<const Reply> replies;
};

// Opens an operation: the entry trace with the caller's line, then both guards.
bool begin(const char* label, int line = __builtin_LINE());

// Sends the command and reads each reply. The last reply is read into last_reply when one is
// given (at least as long as that reply), so that the caller can take values out of it.
bool run(const Exchange& exchange, std::span<const std::uint8_t> command,
         std::span<std::uint8_t> last_reply = {});

}  // namespace bthw::link
