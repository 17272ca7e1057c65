// The device-node vendor transport. The queue is a pipe; everything else is atomics, written
// once per record, so that no lock or condition ties the hand-back to a read.
#include "node_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "wait_until.h"

namespace node {
namespace {

// Plays a vendor transport for tests: bt_init hands out plain numbers as descriptors, and reads
// that pass the check of that number drain one shared pipe that push fills. A returning read
// claims a slot in a fixed table, fills it and then publishes it. The test side polls the
// published slots and the counters rather than being signalled, so release and acquire are needed
// only where data is published.
constexpr std::chrono::seconds kReadLimit{10};
constexpr int kPollMs = 5;
constexpr std::size_t kMaxReads = 512;
constexpr std::size_t kMaxBytes = 32;
constexpr std::size_t kMaxOpens = 64;

// The incoming queue: the test writes one end, reads take from the other without blocking.
struct Queue {
  int read_end = -1;
  int write_end = -1;
  Queue() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read_end = ends[0];
    write_end = ends[1];
    // Only the read end is non-blocking: an empty queue then gives -1 at once, which receive and
    // the drain loop in reset depend on. A push into a full pipe still blocks.
    fcntl(read_end, F_SETFL, fcntl(read_end, F_GETFL) | O_NONBLOCK);
  }
};

Queue& queue() {
  static Queue instance;
  return instance;
}

std::size_t queued() {
  int count = 0;
  if (ioctl(queue().read_end, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

// One returned read, published by ready once written.
struct Slot {
  std::atomic<bool> ready{false};
  std::int32_t fd = 0;
  std::uint32_t length = 0;
  std::int32_t result = 0;
  int error = 0;
  std::array<std::uint8_t, kMaxBytes> bytes{};
  std::size_t taken = 0;
};
std::array<Slot, kMaxReads> slots;
std::atomic<std::size_t> claimed{0};

// Descriptors opened and handed back, each list filled in order.
struct Descriptors {
  std::array<std::atomic<std::int32_t>, kMaxOpens> values{};
  std::atomic<std::size_t> count{0};
  // Expects one adding thread at a time, as the load and the store of count are separate steps.
  // The value goes in before count rises, so all() never reads an unfilled entry. Descriptors past
  // the 64th are dropped.
  void add(std::int32_t fd) {
    const std::size_t at = count.load(std::memory_order_relaxed);
    if (at >= values.size()) return;
    values[at].store(fd, std::memory_order_relaxed);
    count.store(at + 1, std::memory_order_release);
  }
  std::vector<std::int32_t> all() const {
    std::vector<std::int32_t> out;
    const std::size_t n = count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) out.push_back(values[i].load(std::memory_order_relaxed));
    return out;
  }
};
Descriptors opens;
Descriptors restores;

// reset leaves this alone, so numbers are not reused: after 20 is restored and 21 opened, a new
// read on 20 fails with EBADF.
std::atomic<std::int32_t> next_fd{20};
std::atomic<std::int32_t> open_fd{-1};
std::atomic<std::size_t> send_count{0};
std::atomic<std::size_t> waiting{0};
// Raised by release_waiting_reads; a read fails once it differs from the value it began with.
std::atomic<std::uint64_t> releases{0};

void record(std::int32_t fd, std::uint32_t length, std::int32_t result, int error,
            const std::uint8_t* bytes, std::size_t taken) {
  // claimed goes on rising past the 512 slots while the extra records are dropped, so reset and
  // reads() clamp it before using it as a length.
  const std::size_t at = claimed.fetch_add(1, std::memory_order_relaxed);
  if (at >= slots.size()) return;
  Slot& slot = slots[at];
  slot.fd = fd;
  slot.length = length;
  slot.result = result;
  slot.error = error;
  slot.taken = std::min(taken, kMaxBytes);
  std::copy_n(bytes, slot.taken, slot.bytes.begin());
  slot.ready.store(true, std::memory_order_release);
}

std::int32_t receive(std::int32_t fd, std::uint8_t* buffer, std::uint32_t length) {
  if (fd < 0 || fd != open_fd.load(std::memory_order_relaxed)) {
    record(fd, length, -1, EBADF, buffer, 0);
    errno = EBADF;
    return -1;
  }
  const std::uint64_t begun = releases.load(std::memory_order_relaxed);
  const auto limit = std::chrono::steady_clock::now() + kReadLimit;
  std::size_t taken = 0;
  bool counted = false;
  int error = 0;
  while (taken < length) {
    const ssize_t n = ::read(queue().read_end, buffer + taken, length - taken);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    // Reached only when the pipe gave nothing, so queued bytes win over a release or a passed
    // limit.
    if (releases.load(std::memory_order_relaxed) != begun) {
      error = EBADF;
      break;
    }
    if (std::chrono::steady_clock::now() > limit) {
      error = ETIMEDOUT;
      break;
    }
    if (!counted) {
      waiting.fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
    pollfd wait = {queue().read_end, POLLIN, 0};
    // Neither a release nor the limit wakes poll; the 5 ms timeout bounds how late they are
    // noticed.
    poll(&wait, 1, kPollMs);
  }
  if (counted) waiting.fetch_sub(1, std::memory_order_relaxed);
  // A partial read is a failure: with length 4, three bytes taken and then a release, the caller
  // gets -1 while the record keeps EBADF and the three bytes.
  const std::int32_t result = error != 0 ? -1 : static_cast<std::int32_t>(length);
  record(fd, length, result, error, buffer, taken);
  errno = error;
  return result;
}

}  // namespace

void reset() {
  std::array<std::uint8_t, 256> drain{};
  while (::read(queue().read_end, drain.data(), drain.size()) > 0) {
  }
  const std::size_t n = std::min(claimed.load(std::memory_order_relaxed), slots.size());
  // A flag left set would let reads() return the old contents of a slot claimed again but not yet
  // filled.
  for (std::size_t i = 0; i < n; ++i) slots[i].ready.store(false, std::memory_order_relaxed);
  claimed.store(0, std::memory_order_relaxed);
  opens.count.store(0, std::memory_order_relaxed);
  restores.count.store(0, std::memory_order_relaxed);
  send_count.store(0, std::memory_order_relaxed);
}

void push(std::initializer_list<std::uint8_t> bytes) {
  push(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

void push(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(queue().write_end, bytes.data() + written, bytes.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void release_waiting_reads() { releases.fetch_add(1, std::memory_order_relaxed); }

bool wait_for_waiting_reads(std::size_t count) {
  // A read stays counted until it returns, even while new bytes lie unread, so the count alone
  // could pass too early; the empty queue shows they were taken.
  return testing_support::wait_until(
      [&] { return waiting.load(std::memory_order_relaxed) >= count && queued() == 0; });
}

bool wait_for_reads(std::size_t count) {
  return testing_support::wait_until([&] { return reads().size() >= count; });
}

std::vector<Read> reads() {
  std::vector<Read> out;
  const std::size_t n = std::min(claimed.load(std::memory_order_relaxed), slots.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Slot& slot = slots[i];
    // Stops at the first gap rather than skipping it: with slots 0 and 2 ready and 1 still being
    // filled, only slot 0 is returned.
    if (!slot.ready.load(std::memory_order_acquire)) break;
    out.push_back(
        {slot.fd, slot.length, slot.result, slot.error,
         std::vector<std::uint8_t>(slot.bytes.begin(),
                                   slot.bytes.begin() + static_cast<std::ptrdiff_t>(slot.taken))});
  }
  return out;
}

std::vector<std::int32_t> opened() { return opens.all(); }
std::vector<std::int32_t> restored() { return restores.all(); }
std::size_t sends() { return send_count.load(std::memory_order_relaxed); }

}  // namespace node

extern "C" {
__attribute__((visibility("default"))) std::int32_t bt_init() {
  const std::int32_t fd = node::next_fd.fetch_add(1, std::memory_order_relaxed);
  node::open_fd.store(fd, std::memory_order_relaxed);
  node::opens.add(fd);
  return fd;
}

__attribute__((visibility("default"))) void bt_restore(std::int32_t fd) {
  // Closes fd only if it is still the open one: restoring 20 after 21 was opened leaves 21 open.
  // The copy is needed because a failed exchange overwrites expected, and fd is recorded
  // afterwards.
  std::int32_t expected = fd;
  node::open_fd.compare_exchange_strong(expected, -1, std::memory_order_relaxed);
  node::restores.add(fd);
}

__attribute__((visibility("default"))) std::int32_t bt_send_data(std::int32_t fd,
                                                                 const std::uint8_t* /*data*/,
                                                                 std::uint32_t length) {
  // Counted before the check, so sends that fail are included.
  node::send_count.fetch_add(1, std::memory_order_relaxed);
  if (fd < 0 || fd != node::open_fd.load(std::memory_order_relaxed)) {
    errno = EBADF;
    return -1;
  }
  return static_cast<std::int32_t>(length);
}

__attribute__((visibility("default"))) std::int32_t bt_receive_data(std::int32_t fd,
                                                                    std::uint8_t* buffer,
                                                                    std::uint32_t length) {
  return node::receive(fd, buffer, length);
}
}
