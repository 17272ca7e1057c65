// Lines written to a descriptor without a write per line, none lost.
//
// To a terminal each line is written as it is put. To anything else (file, pipe, /dev/null) the
// caller copies its line into a 4 MiB buffer and returns; a flusher thread of the output's own
// (every signal blocked) writes the buffer out once 256 KiB wait, and at the latest 50 ms after
// the first waiting line, so that a SIGKILL or an _exit loses at most about 50 ms of lines. A
// caller that finds the buffer full waits for room: an output that cannot keep up holds its
// writers back and drops nothing. Everything waiting is written on exit() (or a return from
// main), and before a crash signal (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) takes its course,
// with async-signal-safe calls only, after which the handler that was there before (the default
// one: the process ends by the signal) has it. Lines of one thread keep their order; to anything
// but a regular file the buffer goes out in writes of at most PIPE_BUF bytes that end at a line
// end, so that others writing to the same pipe never cut a line. A forked child leaves the
// parent's waiting lines to the parent and starts a flusher of its own with its first line.
//
// Outputs are constinit objects with static storage duration (a process has at most
// kMaxOutputs), so that they are ready before any constructor runs; all zero but their lock's
// address, so that their buffers take no room in the binary. Outputs made with one lock share it:
// a line for two of them (put_both) takes it once.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace bthw::lines {

inline constexpr std::size_t kCapacity = std::size_t{4} << 20;
inline constexpr std::size_t kFlushAt = std::size_t{256} << 10;
inline constexpr long kIntervalNs = 50L * 1000 * 1000;
inline constexpr std::size_t kMaxOutputs = 4;
inline constexpr std::size_t kMaxLine = 4095;  // a longer line is cut

class Output {
 public:
  constexpr Output() = default;
  // An output whose lock is `lock` (PTHREAD_MUTEX_INITIALIZER), shared with others made with it.
  constexpr explicit Output(pthread_mutex_t& lock) : lock_(&lock) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // From now on lines go to fd (-1: nowhere), what waits written to the descriptor before. Where
  // the descriptor is the same as before, it is only looked at afresh (terminal or not), as for a
  // descriptor number that dup2 has pointed elsewhere.
  void open(int fd);

  // A whole line, its line feed included. With `sync`, returns once it is written.
  void put(const char* line, std::size_t length, bool sync = false);

  // The line put into both outputs, under one lock where they share it.
  static void put_both(Output& first, Output& second, const char* line, std::size_t length);

  // Returns once every line put so far is written.
  void flush();

  // Called by the flusher thread, the crash handler, fork and exit.
  void run_flusher();
  void flush_for_crash();
  pthread_mutex_t* lock() const { return lock_; }
  void after_fork_in_child();
  void finish();

 private:
  // Under the lock: the line copied into the buffer; false where it is to be written directly.
  bool put_locked(const char* line, std::size_t length, bool sync);
  bool start_flusher();
  void choose_mode();
  void flush_locked(std::uint64_t to);
  void write_out(std::uint64_t to, bool check_crash);
  void write_direct(const char* line, std::size_t length) const;

  // The buffer: bytes [tail, head) of the stream wait in ring[position % kCapacity]. Only a
  // writer holding the lock moves head, only the flusher (or the crash handler) moves tail; both
  // are atomic so that the crash handler can read them without the lock. What the writers
  // touch on every line, what the flusher touches on every write and what is only read stand
  // on cache lines of their own.
  alignas(64) pthread_mutex_t own_lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t* lock_ = &own_lock_;
  std::atomic<std::uint64_t> head_{0};
  // Under the lock.
  std::uint64_t room_until_ = 0;  // head may reach this without a look at tail
  bool initialized_ = false;
  bool flusher_running_ = false;
  bool flusher_idle_ = false;     // waiting for a first line
  bool flusher_filling_ = false;  // waiting for kFlushAt bytes or the interval
  bool stopping_ = false;
  std::uint64_t flush_requested_ = 0;  // the flusher writes at once up to here
  pthread_cond_t flusher_wake_{};      // the flusher waits here (monotonic clock)
  pthread_cond_t progress_{};  // callers wait here for room, for a flush, for the flusher's end

  // The flusher and the crash handler never write at the same time: the flusher marks each
  // write in flight and starts none once a crash is being handled.
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  std::atomic<bool> in_flight_{false};
  std::atomic<pid_t> flusher_tid_{0};

  // Read without the lock on a writer's way in, changed under it.
  alignas(64) std::atomic<int> fd_plus_one_{0};  // 0: none
  std::atomic<bool> buffered_{false};
  std::atomic<bool> chunked_{false};  // not a regular file: PIPE_BUF writes at line ends
  std::atomic<bool> crashing_{false};

  alignas(64) char ring_[kCapacity]{};
};

}  // namespace bthw::lines
