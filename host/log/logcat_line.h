// Logcat-style lines, "MM-DD HH:MM:SS.mmm   PID   TID P TAG: message\n", made quickly: the
// conversions that log formats use are done without vsnprintf, and each thread keeps its ids and
// the current second as text, so that a line costs a clock read (most often a counter's, on
// x86-64) and a few copies.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace bthw::logcat {

inline constexpr std::size_t kLineSize = 4096;     // a line is at most kLineSize - 1 bytes
inline constexpr std::size_t kMessageSize = 1024;  // a formatted message at most kMessageSize - 1

// The letter of an Android priority (2 V to 8 S), '?' for any other.
char priority_letter(int priority);

// The lowest priority to show, as BTHW_LOG_LEVEL names it: one digit 2 to 8, or a word whose
// first letter is a priority's (V D I W E F S, either case: "W", "warn"). Null, empty or anything
// else gives 2, every line shown.
int priority_named(const char* text);

// The line of a printf-style message, its own final line feed dropped and one added; the
// message is cut at kMessageSize - 1 characters, the line at kLineSize - 1 bytes. Returns the
// line's length; where the message begins in it goes to *message_at.
std::size_t format_line(char (&line)[kLineSize], int priority, const char* tag, const char* format,
                        va_list args, std::size_t* message_at = nullptr);

// The same for a message given as text of `length` bytes, cut only where the line is.
std::size_t text_line(char (&line)[kLineSize], int priority, const char* tag, const char* text,
                      std::size_t length, std::size_t* message_at = nullptr);

// vsnprintf's result and NUL-terminated text in a buffer of `size` bytes (at least 1): the
// length written, at most size - 1.
std::size_t format_message(char* buffer, std::size_t size, const char* format, va_list args);

}  // namespace bthw::logcat
