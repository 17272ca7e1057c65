// Control side of the device-node vendor transport, a test-only libbluetooth_zel_pure.so that
// models a device node opened again by each bt_init:
// - every descriptor reads the one incoming byte queue, which the test fills;
// - a read waits until all its bytes have come (polling a pipe, in the kernel);
// - bt_restore closes the descriptor for reads begun after it (they fail with EBADF) but wakes
//   no read already waiting, as closing a descriptor does not on Linux: such a read is
//   stranded and goes on taking bytes from the queue;
// - bt_restore and the reads share no lock and no condition, so that nothing of the double
//   orders a stranded read with what the caller's thread does next (ThreadSanitizer sees only
//   the library's own ordering).
// A read that waits ten seconds fails with ETIMEDOUT, so that a test of a faulty library ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace node {

// A read as it returned.
struct Read {
  std::int32_t fd;
  std::uint32_t length;
  std::int32_t result;
  int error;                        // errno of a failed read
  std::vector<std::uint8_t> bytes;  // taken from the queue, a failed read's too
};

// Empties the queue and the records. Only while no read waits.
void reset();

// Appends bytes to the incoming queue.
void push(std::initializer_list<std::uint8_t> bytes);
void push(std::span<const std::uint8_t> bytes);

// Fails every read that waits now with EBADF, as a late end of the link would; reads begun
// later wait as usual.
void release_waiting_reads();

// Waits until count reads wait with the queue empty; false after five seconds.
bool wait_for_waiting_reads(std::size_t count);
// Waits until count reads have returned since reset; false after five seconds.
bool wait_for_reads(std::size_t count);

// The reads returned since reset, in the order they returned.
std::vector<Read> reads();
// Descriptors bt_init returned and bt_restore was given, in order, since reset; send calls.
std::vector<std::int32_t> opened();
std::vector<std::int32_t> restored();
std::size_t sends();

}  // namespace node
