// Logcat-style lines, made without vsnprintf for the usual conversions.
#include "logcat_line.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "small_copy.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace bthw::logcat {
namespace {

// Text appended up to a capacity; whatever does not fit is cut off.
struct Text {
  char* data;
  std::size_t capacity;
  std::size_t length = 0;

  void put(const char* text, std::size_t n) {
    if (n > capacity - length) n = capacity - length;
    if (n > 256) {
      std::memcpy(data + length, text, n);
    } else {
      lines::small_copy(data + length, text, n);
    }
    length += n;
  }
  void put(char c, std::size_t count = 1) {
    while (count-- > 0 && length < capacity) data[length++] = c;
  }
};

// The number in decimal, right-aligned in at least `width` characters.
void put_padded(Text& out, long value, std::size_t width) {
  char digits[24];
  std::size_t n = 0;
  const bool negative = value < 0;
  unsigned long magnitude =
      negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[sizeof digits - ++n] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[sizeof digits - ++n] = '-';
  if (n < width) out.put(' ', width - n);
  out.put(digits + sizeof digits - n, n);
}

// One printf conversion of an integer: its sign and digits, padded to the width.
template <unsigned Base>
void put_integer(Text& out, bool negative, unsigned long long magnitude, bool upper,
                 std::size_t width, bool left, bool zero) {
  const char* const digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  std::size_t n = 0;
  do {
    digits[sizeof digits - ++n] = digit_set[magnitude % Base];
    magnitude /= Base;
  } while (magnitude != 0);
  const std::size_t total = n + (negative ? 1 : 0);
  const std::size_t pad = width > total ? width - total : 0;
  if (!left && !zero) out.put(' ', pad);
  if (negative) out.put('-');
  if (!left && zero) out.put('0', pad);
  out.put(digits + sizeof digits - n, n);
  if (left) out.put(' ', pad);
}

// vsnprintf's result for the conversions log formats use (flags '-' and '0', a
// width, the length modifiers hh h l ll z t j; d i u x X c s %), made without it; any other
// format goes to vsnprintf. Returns the length written, at most size - 1, NUL-terminated.
}  // namespace

std::size_t format_message(char* buffer, std::size_t size, const char* format, va_list args) {
  Text out{buffer, size - 1};
  va_list scan;
  va_copy(scan, args);
  const char* f = format;
  while (*f != '\0') {
    if (*f != '%') {
      const char* next = f;
      while (*next != '\0' && *next != '%') ++next;
      out.put(f, static_cast<std::size_t>(next - f));
      f = next;
      continue;
    }
    ++f;
    bool left = false;
    bool zero = false;
    for (;; ++f) {
      if (*f == '-') {
        left = true;
      } else if (*f == '0') {
        zero = true;
      } else {
        break;
      }
    }
    std::size_t width = 0;
    while (*f >= '0' && *f <= '9') {
      width = width * 10 + static_cast<std::size_t>(*f++ - '0');
      if (width > size) goto general;
    }
    int length = 0;  // -2 hh, -1 h, 0 int, 1 long, 2 long long
    if (*f == 'h') {
      length = f[1] == 'h' ? -2 : -1;
      f += f[1] == 'h' ? 2 : 1;
    } else if (*f == 'l') {
      length = f[1] == 'l' ? 2 : 1;
      f += f[1] == 'l' ? 2 : 1;
    } else if (*f == 'z' || *f == 't') {
      length = 1;
      ++f;
    } else if (*f == 'j') {
      length = 2;
      ++f;
    }
    switch (const char conversion = *f++) {
      case 'd':
      case 'i': {
        long long value = length == 2   ? va_arg(scan, long long)
                          : length == 1 ? va_arg(scan, long)
                                        : va_arg(scan, int);
        if (length == -1) value = static_cast<short>(value);
        if (length == -2) value = static_cast<signed char>(value);
        const bool negative = value < 0;
        const auto magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
        put_integer<10>(out, negative, magnitude, false, width, left, zero);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long value = length == 2   ? va_arg(scan, unsigned long long)
                                   : length == 1 ? va_arg(scan, unsigned long)
                                                 : va_arg(scan, unsigned int);
        if (length == -1) value = static_cast<unsigned short>(value);
        if (length == -2) value = static_cast<unsigned char>(value);
        if (conversion == 'u') {
          put_integer<10>(out, false, value, false, width, left, zero);
        } else {
          put_integer<16>(out, false, value, conversion == 'X', width, left, zero);
        }
        break;
      }
      case 'c':
      case 's': {
        if (length != 0 || zero) goto general;
        char c = 0;
        const char* text = &c;
        std::size_t n = 1;
        if (conversion == 'c') {
          c = static_cast<char>(va_arg(scan, int));
        } else {
          text = va_arg(scan, const char*);
          if (text == nullptr) text = "(null)";
          n = std::strlen(text);
        }
        const std::size_t pad = width > n ? width - n : 0;
        if (!left) out.put(' ', pad);
        out.put(text, n);
        if (left) out.put(' ', pad);
        break;
      }
      case '%':
        if (left || zero || width != 0 || length != 0) goto general;
        out.put('%');
        break;
      default:
        goto general;
    }
  }
  va_end(scan);
  buffer[out.length] = '\0';
  return out.length;

general:
  va_end(scan);
  const int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

namespace {

// What each thread keeps so that a line needs no system call but the clock's: the line's start
// up to the priority, "MM-DD HH:MM:SS.mmm   PID   TID ", for the last second it logged in,
// with the milliseconds to fill in.
struct ThreadCache {
  unsigned generation;  // of the process (a forked child starts a new one); 0: not yet filled
  time_t second;
  std::size_t head_length;
  std::size_t millisecond_at;
  char head[64];
  char ids[40];  // "  PID   TID "
  std::size_t ids_length;
  // The wall clock's last read (its second is `second`, which every line brings up to it): its
  // millisecond, and, where the time stamp counter stands in for the clock (wall_time), the
  // counter before that read and how far it may go on before that millisecond can have ended.
  unsigned read_millisecond;
  std::uint64_t read_tick;
  std::uint64_t ticks_left;
  // The thread's first clock read against the counter, to measure the counter's rate.
  std::uint64_t calibration_tick;
  std::int64_t calibration_ns;
};

thread_local ThreadCache cache;
std::atomic<unsigned> generation{1};

// ---- The wall clock to the millisecond
//
// A clock read (clock_gettime, CLOCK_REALTIME) costs about 30 ns on a VM, a fifth of a line. On
// x86-64 with an invariant time stamp counter (one rate whatever the core's power state), the
// counter, read in about half that, tells whether the millisecond of the thread's last clock
// read can have ended yet; only then is the clock read again. Its rate is measured against the
// monotonic clock over at least 20 ms and taken 1% low, so that a millisecond is never thought
// longer than it is: a line's milliseconds are the clock's, at most a counter read late. A
// counter that went back (another core's) or jumped reads the clock.

#if defined(__x86_64__)
constexpr std::int64_t kCalibrationNs = 20 * 1000 * 1000;
// Ticks in a millisecond, 1% low; 0 while not known or where the counter is not used.
std::atomic<std::uint64_t> ticks_per_ms{0};

bool invariant_counter() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1U << 8)) != 0;
}
std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// After a clock read at `tick`: the rate, once known, else a step towards knowing it.
std::uint64_t counter_rate(ThreadCache& c, std::uint64_t tick) {
  const std::uint64_t known = ticks_per_ms.load(std::memory_order_relaxed);
  static const bool usable = invariant_counter();
  if (known != 0 || !usable) return known;
  const std::int64_t ns = monotonic_ns();
  if (c.calibration_ns == 0 || tick < c.calibration_tick || ns < c.calibration_ns) {
    c.calibration_tick = tick;
    c.calibration_ns = ns;
    return 0;
  }
  const std::int64_t elapsed = ns - c.calibration_ns;
  if (elapsed < kCalibrationNs) return 0;
  const long double per_ms = static_cast<long double>(tick - c.calibration_tick) * 1e6L /
                             static_cast<long double>(elapsed) * 0.99L;
  const auto rate = static_cast<std::uint64_t>(per_ms);
  ticks_per_ms.store(rate, std::memory_order_relaxed);
  return rate;
}
#endif

struct WallTime {
  time_t second;
  unsigned millisecond;
};

WallTime wall_time([[maybe_unused]] ThreadCache& c) {
#if defined(__x86_64__)
  // Read before the clock: the time left in its millisecond is counted from no later than it.
  const std::uint64_t tick = __rdtsc();
  if (tick - c.read_tick < c.ticks_left) return {c.second, c.read_millisecond};
#endif
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const WallTime time{now.tv_sec, static_cast<unsigned>(now.tv_nsec / 1000000)};
#if defined(__x86_64__)
  const std::uint64_t rate = counter_rate(c, tick);
  const auto ns_left = static_cast<std::uint64_t>(1000000 - now.tv_nsec % 1000000);
  c.read_millisecond = time.millisecond;
  c.read_tick = tick;
  c.ticks_left = rate * ns_left / 1000000;
#endif
  return time;
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void refresh(ThreadCache& c, unsigned current, time_t second) {
  if (c.generation != current) {
    Text ids{c.ids, sizeof c.ids};
    put_padded(ids, static_cast<long>(getpid()), 5);
    ids.put(' ');
    put_padded(ids, static_cast<long>(current_tid()), 5);
    ids.put(' ');
    c.ids_length = ids.length;
    c.generation = current;
  }
  tm local{};
  localtime_r(&second, &local);
  Text head{c.head, sizeof c.head};
  head.length = std::strftime(c.head, sizeof c.head, "%m-%d %H:%M:%S", &local);
  head.put('.');
  c.millisecond_at = head.length;
  head.put("000 ", 4);
  head.put(c.ids, c.ids_length);
  c.head_length = head.length;
  c.second = second;
}

// The line's start, up to and including the tag's ": ". The line is empty before.
void put_prefix(Text& line, int priority, const char* tag) {
  ThreadCache& c = cache;
  const WallTime now = wall_time(c);
  const unsigned current = generation.load(std::memory_order_relaxed);
  if (c.generation != current || c.second != now.second) refresh(c, current, now.second);
  std::memcpy(line.data, c.head, sizeof c.head);
  line.length = c.head_length;
  const unsigned millisecond = now.millisecond;
  char* const digits = line.data + c.millisecond_at;
  digits[0] = static_cast<char>('0' + millisecond / 100);
  digits[1] = static_cast<char>('0' + millisecond / 10 % 10);
  digits[2] = static_cast<char>('0' + millisecond % 10);
  line.put(priority_letter(priority));
  line.put(' ');
  if (tag != nullptr) line.put(tag, std::strlen(tag));
  line.put(": ", 2);
}

// The message, without its own final line feed, and the line feed that ends every line.
std::size_t finish_line(Text& line, const char* message, std::size_t length) {
  if (length > 0 && message[length - 1] == '\n') --length;
  line.put(message, length);
  line.data[line.length++] = '\n';  // the capacity leaves room for it
  return line.length;
}

// A forked child's threads have ids of their own.
void forked() { generation.fetch_add(1, std::memory_order_relaxed); }

__attribute__((constructor)) void watch_forks() { pthread_atfork(nullptr, nullptr, forked); }

}  // namespace

char priority_letter(int priority) {
  static constexpr char kLetters[] = "??VDIWEFS";
  return priority >= 0 && priority <= 8 ? kLetters[priority] : '?';
}

int priority_named(const char* text) {
  constexpr int kVerbose = 2;
  if (text == nullptr || *text == '\0') return kVerbose;
  if (*text >= '2' && *text <= '8') return text[1] == '\0' ? *text - '0' : kVerbose;
  static constexpr char kLetters[] = "VDIWEFS";
  const char upper = *text >= 'a' && *text <= 'z' ? static_cast<char>(*text - 'a' + 'A') : *text;
  for (int index = 0; kLetters[index] != '\0'; ++index) {
    if (kLetters[index] == upper) return kVerbose + index;
  }
  return kVerbose;
}

std::size_t format_line(char (&buffer)[kLineSize], int priority, const char* tag,
                        const char* format, va_list args, std::size_t* message_at) {
  Text line{buffer, kLineSize - 2};  // room for the line feed
  put_prefix(line, priority, tag);
  if (message_at != nullptr) *message_at = line.length;
  // The message is formatted in place, after the prefix.
  const std::size_t room = line.capacity - line.length + 1;
  char* const message = buffer + line.length;
  std::size_t length =
      format_message(message, room < kMessageSize ? room : kMessageSize, format, args);
  if (length > 0 && message[length - 1] == '\n') --length;
  line.length += length;
  buffer[line.length++] = '\n';
  return line.length;
}

std::size_t text_line(char (&buffer)[kLineSize], int priority, const char* tag, const char* text,
                      std::size_t length, std::size_t* message_at) {
  Text line{buffer, kLineSize - 2};
  put_prefix(line, priority, tag);
  if (message_at != nullptr) *message_at = line.length;
  return finish_line(line, text, length);
}

}  // namespace bthw::logcat
