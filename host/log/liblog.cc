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
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host_log.h"

#define LIBLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kVerbose = 2;
constexpr int kFatal = 7;
constexpr int kSilent = 8;
constexpr int kUnset = -1;

// ---- Threshold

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

int threshold_from_environment() {
  const int value = parse_level(std::getenv("BTHW_LOG_LEVEL"));
  int expected = kUnset;
  minimum_priority.compare_exchange_strong(expected, value, std::memory_order_relaxed);
  return minimum_priority.load(std::memory_order_relaxed);
}

inline bool shown(int priority) {
  const int value = minimum_priority.load(std::memory_order_relaxed);
  return priority >= (value != kUnset ? value : threshold_from_environment());
}

char priority_letter(int priority) {
  static constexpr char kLetters[] = "??VDIWEFS";
  return priority >= 0 && priority <= kSilent ? kLetters[priority] : '?';
}

// ---- Formatting

constexpr std::size_t kLineSize = 4096;     // a line is at most kLineSize - 1 bytes
constexpr std::size_t kMessageSize = 1024;  // a printed message at most kMessageSize - 1

// Text appended up to a capacity; whatever does not fit is cut off.
struct Text {
  char* data;
  std::size_t capacity;
  std::size_t length = 0;

  void put(const char* text, std::size_t n) {
    if (n > capacity - length) n = capacity - length;
    char* const to = data + length;
    length += n;
    // Most pieces of a line are a few bytes long, not worth a call.
    if (n > 16) {
      std::memcpy(to, text, n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) to[i] = text[i];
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

// vsnprintf's result for the conversions the library's formats use (flags '-' and '0', a
// width, the length modifiers hh h l ll z t j; d i u x X c s %), made without it; any other
// format goes to vsnprintf. Returns the length written, at most size - 1, NUL-terminated.
std::size_t format_message(char* buffer, std::size_t size, const char* format, va_list args) {
  Text out{buffer, size - 1};
  va_list scan;
  va_copy(scan, args);
  const char* f = format;
  while (*f != '\0') {
    if (*f != '%') {
      const char* const next = strchrnul(f, '%');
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
};

thread_local ThreadCache cache;
std::atomic<unsigned> generation{1};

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
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  ThreadCache& c = cache;
  const unsigned current = generation.load(std::memory_order_relaxed);
  if (c.generation != current || c.second != now.tv_sec) refresh(c, current, now.tv_sec);
  std::memcpy(line.data, c.head, sizeof c.head);
  line.length = c.head_length;
  const auto millisecond = static_cast<unsigned>(now.tv_nsec / 1000000);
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

// ---- Output

constexpr std::size_t kCapacity = std::size_t{4} << 20;
constexpr std::size_t kFlushAt = std::size_t{256} << 10;
constexpr long kIntervalNs = 50L * 1000 * 1000;

// Writes the whole range, waiting while the descriptor cannot take more. False on an error
// that waiting does not mend (the range is then given up). Safe in a signal handler.
bool write_all(const iovec* parts, int count) {
  iovec rest[2];
  for (int i = 0; i < count; ++i) rest[i] = parts[i];
  int first = 0;
  while (first < count) {
    const ssize_t n = writev(STDERR_FILENO, rest + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{STDERR_FILENO, POLLOUT, 0};
        poll(&wait, 1, -1);
        continue;
      }
      return false;
    }
    auto done = static_cast<std::size_t>(n);
    while (first < count && done >= rest[first].iov_len) done -= rest[first++].iov_len;
    if (first < count) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
      rest[first].iov_len -= done;
    }
  }
  return true;
}

bool write_all(const char* data, std::size_t size) {
  const iovec part{const_cast<char*>(data), size};
  return write_all(&part, 1);
}

// The buffer: bytes [tail, head) of the stream wait in ring[position % kCapacity]. Only a
// writer holding `lock` moves head, only the flusher (or the crash handler) moves tail; both are
// atomic so that the crash handler can read them without the lock. What the writers touch on
// every line, what the flusher touches on every write and what is only read stand on cache
// lines of their own.
char ring[kCapacity];

alignas(64) pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<std::uint64_t> head{0};
// Under the lock.
std::uint64_t room_until = kCapacity;  // head may reach this without a look at tail
bool flusher_running = false;
bool flusher_idle = false;     // waiting for a first line
bool flusher_filling = false;  // waiting for kFlushAt bytes or the interval
bool stopping = false;
std::uint64_t flush_requested = 0;  // the flusher writes at once up to here

pthread_cond_t flusher_wake;  // the flusher waits here (monotonic clock)
pthread_cond_t progress;      // callers wait here for room, for a flush, for the flusher's end

// The flusher and the crash handler never write at the same time: the flusher marks each write
// in flight and starts none once a crash is being handled.
alignas(64) std::atomic<std::uint64_t> tail{0};
std::atomic<bool> in_flight{false};
std::atomic<pid_t> flusher_tid{0};

// Read without the lock on a caller's way in, changed under it.
alignas(64) std::atomic<bool> buffered{false};
std::atomic<bool> chunked{false};  // not a regular file: PIPE_BUF writes at line ends
std::atomic<bool> crashing{false};

// Writes the stream from tail up to `to`, in pieces that end at line ends when chunked, and
// moves tail after each. Stops early while a crash is handled. Safe in a signal handler.
void write_out(std::uint64_t to, bool check_crash) {
  for (;;) {
    if (check_crash) {
      in_flight.store(true);
      if (crashing.load()) {
        in_flight.store(false);
        return;
      }
    }
    const std::uint64_t from = tail.load();
    if (from >= to) {
      if (check_crash) in_flight.store(false);
      return;
    }
    std::uint64_t end = to;
    if (end - from > PIPE_BUF && chunked.load(std::memory_order_relaxed)) {
      // The last line end in the next PIPE_BUF bytes; every line is shorter than that.
      end = from + PIPE_BUF;
      while (ring[(end - 1) % kCapacity] != '\n') --end;
    }
    const std::size_t start = static_cast<std::size_t>(from % kCapacity);
    const auto size = static_cast<std::size_t>(end - from);
    const std::size_t first = size < kCapacity - start ? size : kCapacity - start;
    const iovec parts[2] = {{ring + start, first}, {ring, size - first}};
    write_all(parts, size > first ? 2 : 1);
    tail.store(end);
    if (check_crash) in_flight.store(false);
  }
}

timespec deadline_after(long nanoseconds) {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_nsec += nanoseconds;
  at.tv_sec += at.tv_nsec / 1000000000L;
  at.tv_nsec %= 1000000000L;
  return at;
}

void* flush_lines(void*) {
  flusher_tid.store(current_tid());
  pthread_mutex_lock(&lock);
  for (;;) {
    while (head.load() == tail.load() && !stopping) {
      flusher_idle = true;
      pthread_cond_wait(&flusher_wake, &lock);
    }
    flusher_idle = false;
    if (head.load() == tail.load()) break;  // stopping, and nothing left
    const timespec deadline = deadline_after(kIntervalNs);
    while (head.load() - tail.load() < kFlushAt && flush_requested <= tail.load() && !stopping) {
      flusher_filling = true;
      if (pthread_cond_timedwait(&flusher_wake, &lock, &deadline) == ETIMEDOUT) break;
    }
    flusher_filling = false;
    const std::uint64_t to = head.load();
    pthread_mutex_unlock(&lock);
    write_out(to, true);
    pthread_mutex_lock(&lock);
    pthread_cond_broadcast(&progress);
  }
  // Lines that come after this are written as they are logged.
  buffered.store(false);
  flusher_running = false;
  stopping = false;
  pthread_cond_broadcast(&progress);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

// Under the lock. The flusher runs with every signal blocked, so that signals meant for the
// program reach its own threads.
bool start_flusher() {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, flush_lines, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started) pthread_setname_np(thread, "log flusher");
  flusher_running = started;
  return started;
}

// Under the lock: buffered unless stderr is a terminal or closed, with the flusher started.
void choose_output() {
  struct stat target {};
  const bool usable = fstat(STDERR_FILENO, &target) == 0 && isatty(STDERR_FILENO) == 0;
  chunked.store(!S_ISREG(target.st_mode));
  buffered.store(usable && (flusher_running || start_flusher()));
}

// Under the lock: returns once everything up to `to` is written.
void flush_locked(std::uint64_t to) {
  if (flush_requested < to) flush_requested = to;
  pthread_cond_signal(&flusher_wake);
  while (tail.load() < to && flusher_running) pthread_cond_wait(&progress, &lock);
}

void write_direct(const char* line, std::size_t length) { write_all(line, length); }

// Puts the line in the buffer, or writes it at once where lines are not buffered.
void emit(int priority, const char* line, std::size_t length) {
  if (!buffered.load(std::memory_order_relaxed)) {
    write_direct(line, length);
    return;
  }
  pthread_mutex_lock(&lock);
  if (!buffered.load(std::memory_order_relaxed)) {
    pthread_mutex_unlock(&lock);
    write_direct(line, length);
    return;
  }
  // A forked child starts its own flusher with its first line.
  if (!flusher_running && !start_flusher()) {
    buffered.store(false);
    pthread_mutex_unlock(&lock);
    write_direct(line, length);
    return;
  }
  const std::uint64_t at = head.load(std::memory_order_relaxed);
  if (at + length > room_until) {
    room_until = tail.load() + kCapacity;
    while (at + length > room_until) {
      pthread_cond_signal(&flusher_wake);
      pthread_cond_wait(&progress, &lock);
      room_until = tail.load() + kCapacity;
    }
  }
  const std::size_t start = static_cast<std::size_t>(at % kCapacity);
  const std::size_t first = length < kCapacity - start ? length : kCapacity - start;
  std::memcpy(ring + start, line, first);
  std::memcpy(ring, line + first, length - first);
  head.store(at + length, std::memory_order_release);
  if (flusher_idle) {
    flusher_idle = false;
    pthread_cond_signal(&flusher_wake);
  } else if (flusher_filling && at + length + kCapacity - room_until >= kFlushAt &&
             at + length - tail.load() >= kFlushAt) {
    flusher_filling = false;
    pthread_cond_signal(&flusher_wake);
  }
  if (priority >= kFatal) flush_locked(at + length);
  pthread_mutex_unlock(&lock);
}

// ---- Crashes, exit and fork

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
struct sigaction previous_actions[sizeof kCrashSignals / sizeof kCrashSignals[0]];
std::atomic<bool> crash_claimed{false};
std::atomic<bool> crash_flushed{false};

void nap() {
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
}

// Writes what waits in the buffer, without the lock (the crashed thread may hold it): waits for
// the flusher's write in flight, then writes the rest itself.
void flush_for_crash() {
  if (crash_claimed.exchange(true)) {
    // Another thread is writing: this one's signal waits until it is done.
    while (!crash_flushed.load()) nap();
    return;
  }
  crashing.store(true);
  const pid_t self = current_tid();
  while (in_flight.load() && flusher_tid.load() != self) nap();
  write_out(head.load(std::memory_order_acquire), false);
  crashing.store(false);
  crash_flushed.store(true);
}

void on_crash(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  flush_for_crash();
  // From here on the signal is handled as before this library was loaded.
  for (std::size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    if (kCrashSignals[i] == signal_number) sigaction(signal_number, &previous_actions[i], nullptr);
  }
  // A fault comes back when the faulting instruction runs again; a sent signal is sent again.
  if (info == nullptr || info->si_code <= 0 || signal_number == SIGABRT) raise(signal_number);
  errno = saved_errno;
}

void install_crash_handlers() {
  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    sigaction(kCrashSignals[i], &action, &previous_actions[i]);
  }
}

void before_fork() { pthread_mutex_lock(&lock); }

void after_fork_in_parent() { pthread_mutex_unlock(&lock); }

// The child has no flusher and leaves the parent's waiting lines to the parent.
void after_fork_in_child() {
  generation.fetch_add(1);
  tail.store(head.load());
  room_until = head.load() + kCapacity;
  flusher_running = false;
  flusher_idle = false;
  flusher_filling = false;
  stopping = false;
  flush_requested = 0;
  in_flight.store(false);
  flusher_tid.store(0);
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&flusher_wake, &monotonic);
  pthread_condattr_destroy(&monotonic);
  pthread_cond_init(&progress, nullptr);
  pthread_mutex_unlock(&lock);
}

__attribute__((constructor)) void start() {
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&flusher_wake, &monotonic);
  pthread_condattr_destroy(&monotonic);
  pthread_cond_init(&progress, nullptr);
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  install_crash_handlers();
  pthread_mutex_lock(&lock);
  choose_output();
  pthread_mutex_unlock(&lock);
}

// At exit: the flusher writes everything and ends; later lines are written as logged.
__attribute__((destructor)) void finish() {
  pthread_mutex_lock(&lock);
  if (flusher_running) {
    stopping = true;
    pthread_cond_signal(&flusher_wake);
    while (flusher_running) pthread_cond_wait(&progress, &lock);
  }
  pthread_mutex_unlock(&lock);
}

// ---- Entry points

int log_text(int priority, const char* tag, const char* message, std::size_t length) {
  char buffer[kLineSize];
  Text line{buffer, kLineSize - 2};  // room for the line feed
  put_prefix(line, priority, tag);
  const std::size_t total = finish_line(line, message, length);
  emit(priority, buffer, total);
  return static_cast<int>(total);
}

// The message is formatted in place, after the prefix.
int log_formatted(int priority, const char* tag, const char* format, va_list args) {
  const int saved_errno = errno;
  char buffer[kLineSize];
  Text line{buffer, kLineSize - 2};  // room for the line feed
  put_prefix(line, priority, tag);
  const std::size_t room = line.capacity - line.length + 1;
  char* const message = buffer + line.length;
  std::size_t length =
      format_message(message, room < kMessageSize ? room : kMessageSize, format, args);
  if (length > 0 && message[length - 1] == '\n') --length;
  line.length += length;
  buffer[line.length++] = '\n';
  emit(priority, buffer, line.length);
  errno = saved_errno;
  return static_cast<int>(line.length);
}

}  // namespace

LIBLOG_EXPORT void bthw_host_log_flush(void) {
  const int saved_errno = errno;
  pthread_mutex_lock(&lock);
  flush_locked(head.load());
  choose_output();
  pthread_mutex_unlock(&lock);
  errno = saved_errno;
}

LIBLOG_EXPORT int __android_log_write(int priority, const char* tag, const char* text) {
  if (!shown(priority)) return 0;
  const int saved_errno = errno;
  if (text == nullptr) text = "";
  const int result = log_text(priority, tag, text, std::strlen(text));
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
