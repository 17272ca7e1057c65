// The scripted fake vendor transport. Its entry points are thin wrappers over internal
// functions, so that nothing here calls an exported name through the PLT.
#include "fake_transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace fake {
namespace {

// Marks a point in the incoming stream where a read fails; it takes a place in the queue like a
// byte and is removed by the read that reaches it.
struct Failure {
  int err;
};
using Item = std::variant<std::uint8_t, Failure>;

// All fields are guarded by mutex. The functions that change what a waiter tests notify changed,
// and waiters re-check their condition after each wake-up, since one condition variable serves
// them all.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> stream;
  std::vector<Call> calls;
  std::int32_t init_result = 3;
  // When empty, a successful call returns its own length; a value replaces only the returned
  // number, not the bytes recorded or delivered.
  std::optional<std::int32_t> send_result;
  std::optional<std::int32_t> receive_result;
  // An absolute position in io_calls, which counts sends and receives together. As the counter
  // only rises between resets, an armed failure strikes once without being disarmed.
  std::optional<std::size_t> fail_index;
  int fail_errno = 0;
  std::size_t io_calls = 0;
  bool blocking = false;
  bool closed = false;
  int blocked_readers = 0;
  bool restore_wakes = true;
  // Hand-backs that woke no read, and how many of them have had their reads released; never
  // reset, so that a stranded read stays one.
  std::uint64_t strandings = 0;
  std::uint64_t released = 0;
};

State& state() {
  static State instance;
  return instance;
}

// The hooks sit outside State as atomics, so an entry point can run them without taking the mutex.
std::atomic<Hook> enter_hook{nullptr};
std::atomic<Hook> leave_hook{nullptr};

// Brackets one entry point with the hooks.
struct EntryScope {
  EntryScope() {
    if (const Hook hook = enter_hook.load(std::memory_order_relaxed)) hook();
  }
  // Runs after the entry point's work is done and its lock released. It also comes after errno has
  // been set, so a hook that changes errno would alter what the caller sees.
  ~EntryScope() {
    if (const Hook hook = leave_hook.load(std::memory_order_relaxed)) hook();
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// True when this send or receive call is the one chosen to fail.
bool injected_failure(State& s) {
  const std::size_t index = s.io_calls++;
  return s.fail_index && *s.fail_index == index;
}

// Counts the bytes before the first queued failure, or all of them if none is queued. This is the
// most that one read can deliver.
std::size_t leading_bytes(const State& s) {
  std::size_t n = 0;
  while (n < s.stream.size() && std::holds_alternative<std::uint8_t>(s.stream[n])) ++n;
  return n;
}

// The attribute keeps builds quiet that leave out the matching exported wrapper, where this
// function has no caller.
[[maybe_unused]] std::int32_t do_init() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push_back({Entry::kInit, -1, 0, {}, s.init_result});
  return s.init_result;
}

[[maybe_unused]] void do_restore(std::int32_t fd) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls.push_back({Entry::kRestore, fd, 0, {}, 0});
  // Three outcomes: with waking off the reads in progress become stranded, in stream mode the link
  // closes for good until a reset, and in script mode the call is merely recorded.
  if (!s.restore_wakes) {
    ++s.strandings;
  } else if (s.blocking) {
    s.closed = true;
  }
  s.changed.notify_all();
}

[[maybe_unused]] std::int32_t do_send(std::int32_t fd, const std::uint8_t* data,
                                      std::uint32_t length) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::uint8_t> bytes(data, data + length);
  // Notifying before the call is recorded is harmless: the mutex is held until return, so a woken
  // waiter sees the finished record.
  s.changed.notify_all();
  if (injected_failure(s)) {
    s.calls.push_back({Entry::kSend, fd, length, std::move(bytes), -1});
    // Set after the call is recorded, because the allocation there may change errno.
    errno = s.fail_errno;
    return -1;
  }
  const std::int32_t result = s.send_result.value_or(static_cast<std::int32_t>(length));
  s.calls.push_back({Entry::kSend, fd, length, std::move(bytes), result});
  return result;
}

// Delivers all the requested bytes or fails; there are no short reads. Each pass of the loop
// checks stranding, closure, available bytes, queued failure and mode in that order, and waiting
// happens only in stream mode or for a stranded read.
[[maybe_unused]] std::int32_t do_receive(std::int32_t fd, std::uint8_t* buffer,
                                         std::uint32_t length) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  auto fail = [&](int err) {
    s.calls.push_back({Entry::kReceive, fd, length, {}, -1});
    s.changed.notify_all();
    errno = err;
    return -1;
  };
  if (injected_failure(s)) return fail(s.fail_errno);
  // Remembers how many strandings came before this read. If it starts at 0 and a hand-back raises
  // the count to 1, the read is stranded until released exceeds 0; a read begun afterwards
  // remembers 1 and carries on normally.
  const std::uint64_t stranded_after = s.strandings;
  for (;;) {
    if (s.strandings != stranded_after) {
      // Handed back while this read waited, without waking it.
      if (s.released > stranded_after) return fail(EBADF);
      s.changed.wait(lock);
      continue;
    }
    // Tested before the stream, so a closed link fails reads even while bytes are still queued.
    if (s.closed) return fail(EBADF);
    const std::size_t available = leading_bytes(s);
    if (available >= length) break;
    if (available < s.stream.size()) {
      // A queued failure is reached before the read is complete.
      const int err = std::get<Failure>(s.stream[available]).err;
      // Removes the failure and the bytes in front of it that were too few. With 3 bytes before
      // the failure, a read of 7 erases 4 items and the next read starts behind them.
      s.stream.erase(s.stream.begin(),
                     s.stream.begin() + static_cast<std::ptrdiff_t>(available) + 1);
      return fail(err);
    }
    if (!s.blocking) return fail(kUnderflowErrno);
    // Counted and announced before waiting so that wait_for_blocked_read can notice this reader;
    // the wait itself releases the mutex.
    ++s.blocked_readers;
    s.changed.notify_all();
    s.changed.wait(lock);
    --s.blocked_readers;
  }
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < length; ++i) {
    bytes.push_back(std::get<std::uint8_t>(s.stream.front()));
    s.stream.pop_front();
  }
  // For a length of zero the vector's data pointer may be null, which memcpy does not accept even
  // for no bytes.
  if (length > 0) std::memcpy(buffer, bytes.data(), length);
  const std::int32_t result = s.receive_result.value_or(static_cast<std::int32_t>(length));
  s.calls.push_back({Entry::kReceive, fd, length, std::move(bytes), result});
  s.changed.notify_all();
  return result;
}

}  // namespace

// Also wakes reads that are still waiting. A stranded one then fails with EBADF, an ordinary one
// finds script mode and an empty stream and fails with kUnderflowErrno. The entry hooks are kept.
void reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.stream.clear();
  s.calls.clear();
  s.init_result = 3;
  s.send_result.reset();
  s.receive_result.reset();
  s.fail_index.reset();
  s.io_calls = 0;
  s.blocking = false;
  s.closed = false;
  s.restore_wakes = true;
  s.released = s.strandings;
  s.changed.notify_all();
}

void set_init_result(std::int32_t result) {
  std::lock_guard lock(state().mutex);
  state().init_result = result;
}

void set_send_result(std::int32_t result) {
  std::lock_guard lock(state().mutex);
  state().send_result = result;
}

void set_receive_result(std::int32_t result) {
  std::lock_guard lock(state().mutex);
  state().receive_result = result;
}

void push(std::span<const std::uint8_t> bytes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (const std::uint8_t b : bytes) s.stream.emplace_back(b);
  s.changed.notify_all();
}

void push(std::initializer_list<std::uint8_t> bytes) {
  push(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

void push_failure(int err) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.stream.emplace_back(Failure{err});
  s.changed.notify_all();
}

void fail_call(std::size_t index, int err) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Turns the relative index into an absolute one: after three calls, index 0 is stored as 3 and
  // strikes the fourth.
  s.fail_index = s.io_calls + index;
  s.fail_errno = err;
}

void set_blocking(bool blocking) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.blocking = blocking;
  s.changed.notify_all();
}

void close() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.closed = true;
  s.changed.notify_all();
}

void set_restore_wakes_reads(bool wakes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.restore_wakes = wakes;
}

void release_stranded_reads() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.released = s.strandings;
  s.changed.notify_all();
}

bool wait_for_blocked_read(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // Both conditions are needed: right after a push a reader still counts as blocked until it
  // wakes, although it has bytes to take.
  return s.changed.wait_for(lock, timeout,
                            [&] { return s.blocked_readers > 0 && s.stream.empty(); });
}

bool wait_until_drained(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.stream.empty(); });
}

bool wait_for_traffic(std::size_t count, std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] {
    // count_if returns a signed number, hence the cast of count. Failed calls are included, since
    // they are recorded as well.
    return std::count_if(s.calls.begin(), s.calls.end(), [](const Call& call) {
             return call.entry == Entry::kSend || call.entry == Entry::kReceive;
           }) >= static_cast<std::ptrdiff_t>(count);
  });
}

std::vector<Call> calls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

std::size_t pending() {
  std::lock_guard lock(state().mutex);
  return state().stream.size();
}

Traffic traffic() {
  Traffic out;
  // calls() takes the lock and returns a copy. Holding the mutex here as well would deadlock,
  // because it is not recursive.
  for (const Call& call : calls()) {
    if (call.entry == Entry::kSend || call.entry == Entry::kReceive) {
      out.emplace_back(call.entry, call.length);
    }
  }
  return out;
}

void set_entry_hooks(Hook enter, Hook leave) {
  // The two stores are separate, so an entry point already running can miss the enter hook and
  // still run the leave hook. Set them while no call is in progress.
  enter_hook.store(enter, std::memory_order_relaxed);
  leave_hook.store(leave, std::memory_order_relaxed);
}

}  // namespace fake

// Has C linkage and default visibility so that a lookup by its plain name finds it. The table is
// static, so the pointer stays valid for as long as the fake is loaded.
extern "C" __attribute__((visibility("default"))) const fake::Controls* fake_controls() {
  static const fake::Controls controls = {
      fake::reset,
      fake::set_blocking,
      fake::set_restore_wakes_reads,
      fake::release_stranded_reads,
      [](std::span<const std::uint8_t> bytes) { fake::push(bytes); },
      fake::wait_for_blocked_read,
  };
  return &controls;
}

// FAKE_WITHOUT_INIT, _RESTORE, _SEND or _RECEIVE builds a vendor library that lacks that name.
extern "C" {
#ifndef FAKE_WITHOUT_INIT
__attribute__((visibility("default"))) std::int32_t bt_init() {
  const fake::EntryScope scope;
  return fake::do_init();
}
#endif
#ifndef FAKE_WITHOUT_RESTORE
__attribute__((visibility("default"))) void bt_restore(std::int32_t fd) {
  const fake::EntryScope scope;
  fake::do_restore(fd);
}
#endif
#ifndef FAKE_WITHOUT_SEND
__attribute__((visibility("default"))) std::int32_t bt_send_data(std::int32_t fd,
                                                                 const std::uint8_t* data,
                                                                 std::uint32_t length) {
  const fake::EntryScope scope;
  return fake::do_send(fd, data, length);
}
#endif
#ifndef FAKE_WITHOUT_RECEIVE
__attribute__((visibility("default"))) std::int32_t bt_receive_data(std::int32_t fd,
                                                                    std::uint8_t* buffer,
                                                                    std::uint32_t length) {
  const fake::EntryScope scope;
  return fake::do_receive(fd, buffer, length);
}
#endif
}
