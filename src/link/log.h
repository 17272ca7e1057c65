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

// Every message of the library; formats are part of the log's contract and pass unchanged.
template <typename... Args>
inline void print(Priority priority, const char* format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  __android_log_print(static_cast<int>(priority), kTag, format, args...);
#pragma GCC diagnostic pop
}

// "label #line", where line is that of the caller's statement (the builtin, as a default
// argument, takes the call site's line; it serves every compiler the library is built with).
void trace_entry(const char* label, int line = __builtin_LINE());

// One line naming the direction, then one line per byte.
void dump(const char* label, Direction direction, std::span<const std::uint8_t> bytes);

}  // namespace bthw::log
