// Lines batched to a descriptor by a flusher thread (line_output.h).
#include "line_output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "small_copy.h"

namespace bthw::lines {
namespace {

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Writes the whole range, waiting while the descriptor cannot take more. False on an error
// that waiting does not mend (the range is then given up). Safe in a signal handler.
bool write_all(int fd, const iovec* pieces, int count) {
  iovec rest[2];
  for (int i = 0; i < count; ++i) rest[i] = pieces[i];
  int first = 0;
  while (first < count) {
    const ssize_t n = writev(fd, rest + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd, POLLOUT, 0};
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

timespec deadline_after(long nanoseconds) {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_nsec += nanoseconds;
  at.tv_sec += at.tv_nsec / 1000000000L;
  at.tv_nsec %= 1000000000L;
  return at;
}

void init_conditions(pthread_cond_t& flusher_wake, pthread_cond_t& progress) {
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&flusher_wake, &monotonic);
  pthread_condattr_destroy(&monotonic);
  pthread_cond_init(&progress, nullptr);
}

// ---- Every output of the process, for crashes, forks and exit

std::atomic<Output*> outputs[kMaxOutputs];
std::atomic<bool> hooks_installed{false};

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
constexpr std::size_t kCrashSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];
struct sigaction previous_actions[kCrashSignalCount];
std::atomic<bool> crash_claimed{false};
std::atomic<bool> crash_flushed{false};

void nap() {
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
}

template <typename Each>
void for_each_output(Each each) {
  for (auto& slot : outputs) {
    if (Output* const output = slot.load()) each(*output);
  }
}

void on_crash(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (crash_claimed.exchange(true)) {
    // Another thread is writing: this one's signal waits until it is done.
    while (!crash_flushed.load()) nap();
  } else {
    for_each_output([](Output& output) { output.flush_for_crash(); });
    crash_flushed.store(true);
  }
  // From here on the signal is handled as before the handler was installed.
  for (std::size_t i = 0; i < kCrashSignalCount; ++i) {
    if (kCrashSignals[i] == signal_number) sigaction(signal_number, &previous_actions[i], nullptr);
  }
  // A fault comes back when the faulting instruction runs again; a sent signal is sent again.
  if (info == nullptr || info->si_code <= 0 || signal_number == SIGABRT) raise(signal_number);
  errno = saved_errno;
}

// Each lock of the outputs once, in the order of the outputs: outputs may share one.
template <typename Each>
void for_each_lock(Each each) {
  for (std::size_t i = 0; i < kMaxOutputs; ++i) {
    Output* const output = outputs[i].load();
    if (output == nullptr) continue;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) {
      const Output* const earlier = outputs[j].load();
      seen = earlier != nullptr && earlier->lock() == output->lock();
    }
    if (!seen) each(output->lock());
  }
}

void before_fork() {
  for_each_lock([](pthread_mutex_t* lock) { pthread_mutex_lock(lock); });
}
void after_fork_in_parent() {
  for_each_lock([](pthread_mutex_t* lock) { pthread_mutex_unlock(lock); });
}
void after_fork_in_child() {
  for_each_output([](Output& output) { output.after_fork_in_child(); });
  for_each_lock([](pthread_mutex_t* lock) { pthread_mutex_unlock(lock); });
}

void install_hooks() {
  if (hooks_installed.exchange(true)) return;
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kCrashSignalCount; ++i) {
    sigaction(kCrashSignals[i], &action, &previous_actions[i]);
  }
}

// At exit every flusher writes what waits and ends; later lines are written as they are put.
__attribute__((destructor)) void finish_all() {
  for_each_output([](Output& output) { output.finish(); });
}

void* flusher_main(void* output) {
  static_cast<Output*>(output)->run_flusher();
  return nullptr;
}

}  // namespace

void Output::open(int fd) {
  install_hooks();
  pthread_mutex_lock(lock_);
  if (!initialized_) {
    init_conditions(flusher_wake_, progress_);
    initialized_ = true;
    for (auto& slot : outputs) {
      Output* expected = nullptr;
      if (slot.compare_exchange_strong(expected, this)) break;
    }
  }
  flush_locked(head_.load());
  fd_plus_one_.store(fd >= 0 ? fd + 1 : 0);
  choose_mode();
  pthread_mutex_unlock(lock_);
}

void Output::flush() {
  pthread_mutex_lock(lock_);
  if (initialized_) flush_locked(head_.load());
  pthread_mutex_unlock(lock_);
}

// Under the lock: buffered unless the descriptor is a terminal or unusable.
void Output::choose_mode() {
  const int fd = fd_plus_one_.load() - 1;
  struct stat target {};
  const bool usable = fd >= 0 && fstat(fd, &target) == 0 && isatty(fd) == 0;
  chunked_.store(!S_ISREG(target.st_mode));
  buffered_.store(usable && (flusher_running_ || start_flusher()));
}

// Under the lock. The flusher runs with every signal blocked, so that signals meant for the
// program reach its own threads.
bool Output::start_flusher() {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, flusher_main, this) == 0;
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started) pthread_setname_np(thread, "log flusher");
  flusher_running_ = started;
  return started;
}

// Under the lock: returns once everything up to `to` is written.
void Output::flush_locked(std::uint64_t to) {
  if (flush_requested_ < to) flush_requested_ = to;
  pthread_cond_signal(&flusher_wake_);
  while (tail_.load() < to && flusher_running_) pthread_cond_wait(&progress_, lock_);
}

void Output::write_direct(const char* line, std::size_t length) const {
  const int fd = fd_plus_one_.load(std::memory_order_relaxed) - 1;
  if (fd < 0) return;
  const iovec part{const_cast<char*>(line), length};
  write_all(fd, &part, 1);
}

void Output::put(const char* line, std::size_t length, bool sync) {
  if (length > kMaxLine) length = kMaxLine;
  if (buffered_.load(std::memory_order_relaxed)) {
    pthread_mutex_lock(lock_);
    const bool queued = put_locked(line, length, sync);
    pthread_mutex_unlock(lock_);
    if (queued) return;
  }
  write_direct(line, length);
}

void Output::put_both(Output& first, Output& second, const char* line, std::size_t length) {
  if (first.lock_ != second.lock_ || !first.buffered_.load(std::memory_order_relaxed) ||
      !second.buffered_.load(std::memory_order_relaxed)) {
    first.put(line, length);
    second.put(line, length);
    return;
  }
  if (length > kMaxLine) length = kMaxLine;
  pthread_mutex_lock(first.lock_);
  const bool first_queued = first.put_locked(line, length, false);
  const bool second_queued = second.put_locked(line, length, false);
  pthread_mutex_unlock(first.lock_);
  if (!first_queued) first.write_direct(line, length);
  if (!second_queued) second.write_direct(line, length);
}

bool Output::put_locked(const char* line, std::size_t length, bool sync) {
  if (!buffered_.load(std::memory_order_relaxed)) return false;
  // A forked child starts its own flusher with its first line.
  if (!flusher_running_ && !start_flusher()) {
    buffered_.store(false);
    return false;
  }
  const std::uint64_t at = head_.load(std::memory_order_relaxed);
  if (at + length > room_until_) {
    room_until_ = tail_.load() + kCapacity;
    while (at + length > room_until_) {
      pthread_cond_signal(&flusher_wake_);
      pthread_cond_wait(&progress_, lock_);
      room_until_ = tail_.load() + kCapacity;
    }
  }
  const auto start = static_cast<std::size_t>(at % kCapacity);
  const std::size_t first = length < kCapacity - start ? length : kCapacity - start;
  small_copy(ring_ + start, line, first);
  small_copy(ring_, line + first, length - first);
  head_.store(at + length, std::memory_order_release);
  if (flusher_idle_) {
    flusher_idle_ = false;
    pthread_cond_signal(&flusher_wake_);
  } else if (flusher_filling_ && at + length + kCapacity - room_until_ >= kFlushAt &&
             at + length - tail_.load() >= kFlushAt) {
    flusher_filling_ = false;
    pthread_cond_signal(&flusher_wake_);
  }
  if (sync) flush_locked(at + length);
  return true;
}

// Writes the stream from tail up to `to`, in pieces that end at line ends when chunked, and
// moves tail after each. Stops early while a crash is handled. Safe in a signal handler.
void Output::write_out(std::uint64_t to, bool check_crash) {
  const int fd = fd_plus_one_.load() - 1;
  for (;;) {
    if (check_crash) {
      in_flight_.store(true);
      if (crashing_.load()) {
        in_flight_.store(false);
        return;
      }
    }
    const std::uint64_t from = tail_.load();
    if (from >= to) {
      if (check_crash) in_flight_.store(false);
      return;
    }
    std::uint64_t end = to;
    if (end - from > PIPE_BUF && chunked_.load(std::memory_order_relaxed)) {
      // The last line end in the next PIPE_BUF bytes; every line is shorter than that.
      end = from + PIPE_BUF;
      while (ring_[(end - 1) % kCapacity] != '\n' && end - 1 > from) --end;
      if (ring_[(end - 1) % kCapacity] != '\n') end = from + PIPE_BUF;
    }
    const auto start = static_cast<std::size_t>(from % kCapacity);
    const auto size = static_cast<std::size_t>(end - from);
    const std::size_t first = size < kCapacity - start ? size : kCapacity - start;
    const iovec pieces[2] = {{ring_ + start, first}, {ring_, size - first}};
    if (fd >= 0) write_all(fd, pieces, size > first ? 2 : 1);
    tail_.store(end);
    if (check_crash) in_flight_.store(false);
  }
}

void Output::run_flusher() {
  flusher_tid_.store(current_tid());
  pthread_mutex_lock(lock_);
  for (;;) {
    while (head_.load() == tail_.load() && !stopping_) {
      flusher_idle_ = true;
      pthread_cond_wait(&flusher_wake_, lock_);
    }
    flusher_idle_ = false;
    if (head_.load() == tail_.load()) break;  // stopping, and nothing left
    const timespec deadline = deadline_after(kIntervalNs);
    while (head_.load() - tail_.load() < kFlushAt && flush_requested_ <= tail_.load() &&
           !stopping_) {
      flusher_filling_ = true;
      if (pthread_cond_timedwait(&flusher_wake_, lock_, &deadline) == ETIMEDOUT) break;
    }
    flusher_filling_ = false;
    const std::uint64_t to = head_.load();
    pthread_mutex_unlock(lock_);
    write_out(to, true);
    pthread_mutex_lock(lock_);
    pthread_cond_broadcast(&progress_);
  }
  // Lines that come after this are written as they are put.
  buffered_.store(false);
  flusher_running_ = false;
  stopping_ = false;
  pthread_cond_broadcast(&progress_);
  pthread_mutex_unlock(lock_);
}

// Without the lock (the crashed thread may hold it): waits for the flusher's write in flight,
// then writes the rest itself.
void Output::flush_for_crash() {
  crashing_.store(true);
  const pid_t self = current_tid();
  while (in_flight_.load() && flusher_tid_.load() != self) nap();
  write_out(head_.load(std::memory_order_acquire), false);
  crashing_.store(false);
}

// The child has no flusher and leaves the parent's waiting lines to the parent.
void Output::after_fork_in_child() {
  tail_.store(head_.load());
  room_until_ = head_.load() + kCapacity;
  flusher_running_ = false;
  flusher_idle_ = false;
  flusher_filling_ = false;
  stopping_ = false;
  flush_requested_ = 0;
  in_flight_.store(false);
  flusher_tid_.store(0);
  init_conditions(flusher_wake_, progress_);
}

void Output::finish() {
  pthread_mutex_lock(lock_);
  if (flusher_running_) {
    stopping_ = true;
    pthread_cond_signal(&flusher_wake_);
    while (flusher_running_) pthread_cond_wait(&progress_, lock_);
  }
  pthread_mutex_unlock(lock_);
}

}  // namespace bthw::lines
