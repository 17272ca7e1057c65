// The library's log: the tag, priorities, entry trace and byte dump, all through the
// platform's __android_log_print.
#pragma once

#include <cstdint>
#include <span>

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace bthw::log {

inline constexpr const char* kTag = "BT_HW_TEST ";

// Android log priorities used by the library.
enum class Priority : int {
  kDebug = 3,
  kWarn = 5,
  kError = 6,
};

enum class Direction { kWrite, kRead };

// A line under a label alone, and one under a label with a number (errno, a length, a byte),
// for the tables that describe exchanges and packets.
using LabelLine = void (*)(const char* label);
using NumberLine = void (*)(const char* label, int number);

// "label #line", where line is that of the caller's statement (the builtin, as a default
// argument, takes the call site's line; it serves every compiler the library is built with).
void trace_entry(const char* label, int line = __builtin_LINE());

// One line naming the direction, then one line per byte.
void dump(const char* label, Direction direction, std::span<const std::uint8_t> bytes);

}  // namespace bthw::log

// Every message of the library: BTHW_LOG(kError, "%s: ...\n", label, ...). The format is a
// literal at every call, checked against its arguments through the platform's printf format
// attribute; the library is built with -Wformat=2, so that a format the compiler cannot see
// (one held in a variable) fails the build as a wrong conversion does. Formats are part of
// the log's contract and pass unchanged.
#define BTHW_LOG(priority, ...)                                                               \
  ::__android_log_print(static_cast<int>(::bthw::log::Priority::priority), ::bthw::log::kTag, \
                        __VA_ARGS__)

// A LabelLine or NumberLine for a table, from a literal format checked where it stands.
#define BTHW_LABEL_LINE(priority, format) \
  [](const char* label_) { BTHW_LOG(priority, format, label_); }
#define BTHW_NUMBER_LINE(priority, format) \
  [](const char* label_, int number_) { BTHW_LOG(priority, format, label_, number_); }
