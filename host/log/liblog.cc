// Linux-host stand-in for the Android log library: each message becomes one logcat-style
// line on stderr ("MM-DD HH:MM:SS.mmm   PID   TID P TAG: message").
//
// Every priority is shown by default. BTHW_LOG_LEVEL sets the lowest one shown, as a letter
// (V D I W E F S) or the Android number (2 to 8); __android_log_set_minimum_priority does the
// same at run time.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define LIBLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kVerbose = 2;
constexpr int kSilent = 8;
constexpr int kUnset = -1;

std::atomic<int> minimum_priority{kUnset};

int parse_level(const char* text) {
  if (text == nullptr || *text == '\0') return kVerbose;
  if (std::isdigit(static_cast<unsigned char>(*text))) {
    const int value = std::atoi(text);
    return value >= kVerbose && value <= kSilent ? value : kVerbose;
  }
  switch (std::toupper(static_cast<unsigned char>(*text))) {
    case 'V':
      return 2;
    case 'D':
      return 3;
    case 'I':
      return 4;
    case 'W':
      return 5;
    case 'E':
      return 6;
    case 'F':
      return 7;
    case 'S':
      return 8;
    default:
      return kVerbose;
  }
}

int threshold() {
  int value = minimum_priority.load(std::memory_order_relaxed);
  if (value == kUnset) {
    value = parse_level(std::getenv("BTHW_LOG_LEVEL"));
    int expected = kUnset;
    minimum_priority.compare_exchange_strong(expected, value, std::memory_order_relaxed);
    value = minimum_priority.load(std::memory_order_relaxed);
  }
  return value;
}

char priority_letter(int priority) {
  static constexpr char kLetters[] = "??VDIWEFS";
  return priority >= 0 && priority <= kSilent ? kLetters[priority] : '?';
}

int write_line(int priority, const char* tag, const char* message) {
  if (priority < threshold()) return 0;
  char line[4096];
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  std::size_t length = std::strftime(line, sizeof line, "%m-%d %H:%M:%S", &local);
  std::size_t message_length = std::strlen(message);
  // The line feed is added here, so a message's own final one is dropped.
  if (message_length > 0 && message[message_length - 1] == '\n') --message_length;
  const int n = std::snprintf(line + length, sizeof line - length, ".%03ld %5d %5ld %c %s: %.*s\n",
                              static_cast<long>(now.tv_usec / 1000), static_cast<int>(getpid()),
                              static_cast<long>(syscall(SYS_gettid)), priority_letter(priority),
                              tag != nullptr ? tag : "", static_cast<int>(message_length), message);
  if (n < 0) return -1;
  length += static_cast<std::size_t>(n);
  if (length >= sizeof line) {
    length = sizeof line - 1;
    line[length - 1] = '\n';
  }
  // One write per line, so that lines from several threads never interleave.
  return static_cast<int>(write(STDERR_FILENO, line, length));
}

}  // namespace

LIBLOG_EXPORT int __android_log_write(int priority, const char* tag, const char* text) {
  return write_line(priority, tag, text != nullptr ? text : "");
}

LIBLOG_EXPORT int __android_log_vprint(int priority, const char* tag, const char* format,
                                       va_list args) {
  if (priority < threshold()) return 0;
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);
  return write_line(priority, tag, message);
}

LIBLOG_EXPORT int __android_log_print(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = __android_log_vprint(priority, tag, format, args);
  va_end(args);
  return result;
}

LIBLOG_EXPORT int __android_log_set_minimum_priority(int priority) {
  const int previous = threshold();
  minimum_priority.store(priority, std::memory_order_relaxed);
  return previous;
}
