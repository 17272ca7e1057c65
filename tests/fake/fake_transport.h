// Control side of the scripted fake vendor transport, a test-only libbluetooth_zel_pure.so.
//
// The fake holds one incoming byte stream that reads consume in arrival order, whatever
// their sizes, with failures queued at chosen points, and records every call the library
// makes. Reads either fail at once when the stream runs short (script mode, the default) or
// wait for the test to push more bytes (stream mode).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace fake {

enum class Entry { kInit, kRestore, kSend, kReceive };

struct Call {
  Entry entry;
  std::int32_t fd;
  std::uint32_t length;
  std::vector<std::uint8_t> bytes;  // written by a send, delivered to a receive
  std::int32_t result;
};

// errno of a read that finds the stream short in script mode.
inline constexpr int kUnderflowErrno = ENODATA;

// Back to the initial state: empty stream, no calls, default results, script mode.
void reset();

// Result of the next bt_init calls (default 3).
void set_init_result(std::int32_t result);
// Result of a successful bt_send_data; negative values are not allowed here (default: length).
void set_send_result(std::int32_t result);
// Result of a successful bt_receive_data (default: length).
void set_receive_result(std::int32_t result);

// Queues bytes at the end of the incoming stream.
void push(std::span<const std::uint8_t> bytes);
void push(std::initializer_list<std::uint8_t> bytes);
// Queues a failure: the read that reaches this point fails with err and consumes nothing else.
void push_failure(int err);

// The index-th send or receive call from now on (0 first) fails with err, consuming nothing.
void fail_call(std::size_t index, int err);

// Stream mode: a read waits until its bytes or a queued failure arrive, or bt_restore or
// close() is called, after which reads fail with EBADF.
void set_blocking(bool blocking);
// Makes blocked and later reads fail with EBADF, as a closed controller link.
void close();

// With false, bt_restore does not wake a read blocked in another thread (closing a descriptor
// does not on Linux): that read is stranded, takes no more bytes and waits until
// release_stranded_reads(), then fails with EBADF; reads begun after the hand-back go on with
// the stream as usual. Default true, where bt_restore fails blocked and later reads in stream
// mode. reset() restores the default and releases every stranded read.
void set_restore_wakes_reads(bool wakes);
void release_stranded_reads();

// The controls above, for a test binary that does not link the fake and finds it loaded by the
// library: fake_controls(), looked up by name in the loaded fake.
struct Controls {
  void (*reset)();
  void (*set_blocking)(bool);
  void (*set_restore_wakes_reads)(bool);
  void (*release_stranded_reads)();
  void (*push)(std::span<const std::uint8_t>);
  bool (*wait_for_blocked_read)(std::chrono::milliseconds);
};

// Waits until a read is blocked on an empty stream, that is once everything pushed has been
// read; false on timeout.
bool wait_for_blocked_read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Waits until the stream has been consumed entirely; false on timeout.
bool wait_until_drained(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Waits until count send and receive calls have returned since the last reset; false on
// timeout.
bool wait_for_traffic(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Every call in order, and how many bytes of the stream are still unread.
std::vector<Call> calls();
std::size_t pending();

// Only the send and receive calls, as (entry, length) pairs, for traffic-shape checks.
using Traffic = std::vector<std::pair<Entry, std::uint32_t>>;
Traffic traffic();

// Called on entry to and on return from each of the four entry points, on the calling thread,
// so that a test can tell the fake's own work (it allocates as it records) from its caller's.
// Null for none (the default; reset() leaves them).
using Hook = void (*)();
void set_entry_hooks(Hook enter, Hook leave);

}  // namespace fake
