// Linux-host stand-in for the Android log library: each message becomes one logcat-style
// line on stderr ("MM-DD HH:MM:SS.mmm   PID   TID P TAG: message").
//
// Every priority is shown by default. BTHW_LOG_LEVEL sets the lowest one shown, as a letter
// (V D I W E F S) or the Android number (2 to 8); __android_log_set_minimum_priority does the
// same at run time. A message below the threshold costs one load and one compare.
//
// Where lines go depends on what stderr is when the library is loaded (and again at each
// bthw_host_log_flush):
// - A terminal: each line is written as it is logged, one write per line.
// - Anything else (file, pipe, /dev/null): the caller copies its line into a 4 MiB buffer and
//   returns; a flusher thread writes the buffer out once 256 KiB are waiting, and at the
//   latest 50 ms after the first line that is waiting, so at most about 50 ms of lines are lost
//   to a SIGKILL or an _exit. A caller that finds the buffer full waits for room: a log that
//   cannot keep up slows its writers and drops nothing. Everything waiting is written before a
//   fatal-priority message returns, on exit() (or a return from main), and before a crash signal
//   (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) takes its course, which the program's own handler
//   or the default action then does. To anything but a regular file the buffer goes out in
//   writes of at most PIPE_BUF bytes that end at the end of a line, so that others writing to
//   the same pipe (the program's own messages on stderr) never cut a line.
// Lines of one thread keep their order; a line is at most 4095 bytes, the message's own part
// at most 1023 for the print calls. Nothing is allocated per line.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "host_log.h"
#include "line_output.h"
#include "logcat_line.h"

#define LIBLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kFatal = 7;
constexpr int kUnset = -1;

// ---- Threshold

std::atomic<int> minimum_priority{kUnset};

int threshold_from_environment() {
  const int value = bthw::logcat::priority_named(std::getenv("BTHW_LOG_LEVEL"));
  int expected = kUnset;
  minimum_priority.compare_exchange_strong(expected, value, std::memory_order_relaxed);
  return minimum_priority.load(std::memory_order_relaxed);
}

inline bool shown(int priority) {
  const int value = minimum_priority.load(std::memory_order_relaxed);
  return priority >= (value != kUnset ? value : threshold_from_environment());
}

constinit bthw::lines::Output standard_error;

__attribute__((constructor)) void start() { standard_error.open(STDERR_FILENO); }

int log_line(int priority, const char (&line)[bthw::logcat::kLineSize], std::size_t length) {
  standard_error.put(line, length, priority >= kFatal);
  return static_cast<int>(length);
}

int log_formatted(int priority, const char* tag, const char* format, va_list args) {
  const int saved_errno = errno;
  char line[bthw::logcat::kLineSize];
  const int result =
      log_line(priority, line, bthw::logcat::format_line(line, priority, tag, format, args));
  errno = saved_errno;
  return result;
}

}  // namespace

LIBLOG_EXPORT void bthw_host_log_flush(void) {
  const int saved_errno = errno;
  standard_error.open(STDERR_FILENO);
  errno = saved_errno;
}

LIBLOG_EXPORT int __android_log_write(int priority, const char* tag, const char* text) {
  if (!shown(priority)) return 0;
  const int saved_errno = errno;
  if (text == nullptr) text = "";
  char line[bthw::logcat::kLineSize];
  const int result = log_line(
      priority, line, bthw::logcat::text_line(line, priority, tag, text, std::strlen(text)));
  errno = saved_errno;
  return result;
}

LIBLOG_EXPORT int __android_log_vprint(int priority, const char* tag, const char* format,
                                       va_list args) {
  if (!shown(priority)) return 0;
  return log_formatted(priority, tag, format, args);
}

LIBLOG_EXPORT int __android_log_print(int priority, const char* tag, const char* format, ...) {
  if (!shown(priority)) return 0;
  va_list args;
  va_start(args, format);
  const int result = log_formatted(priority, tag, format, args);
  va_end(args);
  return result;
}

LIBLOG_EXPORT int __android_log_set_minimum_priority(int priority) {
  const int value = minimum_priority.load(std::memory_order_relaxed);
  const int previous = value != kUnset ? value : threshold_from_environment();
  minimum_priority.store(priority, std::memory_order_relaxed);
  return previous;
}
