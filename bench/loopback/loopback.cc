// The in-memory loopback transport. Its entry points are thin wrappers over internal
// functions, so that nothing here calls an exported name through the PLT.
#include "loopback.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace loopback {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint16_t kResetOpcode = 0x0c03;
constexpr std::uint16_t kRfTestOpcode = 0xfc0d;
constexpr std::uint16_t kLeTestEndOpcode = 0x201f;
constexpr std::size_t kRfTestTypeOffset = 6;
constexpr std::uint8_t kRfTestTypeWithoutConnection = 0x0a;
constexpr std::uint8_t kRfTestTypeEnd = 0xff;

// Command Complete with only a Status, success.
constexpr std::array<std::uint8_t, 7> command_complete(std::uint16_t opcode) {
  return {0x04,
          0x0e,
          0x04,
          0x01,
          static_cast<std::uint8_t>(opcode & 0xff),
          static_cast<std::uint8_t>(opcode >> 8),
          0x00};
}

constexpr auto kResetComplete = command_complete(kResetOpcode);
constexpr auto kRfTestComplete = command_complete(kRfTestOpcode);

// Connection Complete, then the Command Complete: the answer to an RF test start.
constexpr std::array<std::uint8_t, 21> kRfTestStarted = {
    0x04, 0x03, 0x0b, 0x00,              // Connection Complete, 11 bytes, success
    0x01, 0x00,                          // Connection_Handle
    0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // BD_ADDR
    0x01, 0x00,                          // Link_Type ACL, no encryption
    0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x00,
};

// The test end's report: four little-endian words after the Status.
constexpr std::array<std::uint8_t, 23> kRfTestReport = {
    0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00,  //
    0xe8, 0x03, 0x00, 0x00,                    // 1000
    0xa0, 0x25, 0x26, 0x00,                    // 2500000
    0x03, 0x00, 0x00, 0x00,                    // 3
    0x48, 0xe8, 0x01, 0x00,                    // 125000
};

// LE Test End with 0x1234 packets received.
constexpr std::array<std::uint8_t, 9> kLeTestEnded = {0x04, 0x0e, 0x06, 0x01, 0x1f,
                                                      0x20, 0x00, 0x34, 0x12};

// State shared by the thread that reads the stream and the one that feeds it. served and granted
// are running byte totals since the last stream(), and the gap between them is what may be read
// without waiting. A size of zero means no stream. The reader copies from packet and moves
// position without the mutex, so a new packet must be set only while no read is copying.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::uint8_t, kMaxPacket> packet{};
  std::size_t size = 0;
  std::size_t position = 0;               // next byte of the packet; reader only
  std::atomic<std::uint64_t> served{0};   // bytes read from the stream
  std::atomic<std::uint64_t> granted{0};  // bytes the reader may have
  bool reader_waiting = false;
};

// Replies not yet read, and the buffer for the generic Command Complete.
Bytes pending;
// Lives outside reply_to() because pending only views its bytes; the next command that falls to
// the default case overwrites it.
std::array<std::uint8_t, 7> generic_complete{};
Stream stream_state;

Bytes reply_to(const std::uint8_t* command, std::uint32_t length) {
  // A command needs its type byte, two opcode bytes and a length byte; a shorter one gets no
  // reply, which leaves nothing pending.
  if (length < 4) return {};
  const auto opcode = static_cast<std::uint16_t>(command[1] | (command[2] << 8));
  switch (opcode) {
    case kResetOpcode:
      return kResetComplete;
    case kLeTestEndOpcode:
      return kLeTestEnded;
    case kRfTestOpcode:
      if (length <= kRfTestTypeOffset) return {};
      if (command[kRfTestTypeOffset] == kRfTestTypeWithoutConnection) return kRfTestComplete;
      if (command[kRfTestTypeOffset] == kRfTestTypeEnd) return kRfTestReport;
      return kRfTestStarted;
    default:
      generic_complete = command_complete(opcode);
      return generic_complete;
  }
}

// The reader has asked for bytes past the grant: waits for more, or for the stream's end.
bool wait_for_grant(Stream& s, std::uint64_t end) {
  std::unique_lock lock(s.mutex);
  s.reader_waiting = true;
  // Setting reader_waiting under the mutex and then notifying lets wait_for_drain() see that the
  // reader has run dry.
  s.changed.notify_all();
  s.changed.wait(lock,
                 [&] { return s.size == 0 || end <= s.granted.load(std::memory_order_relaxed); });
  s.reader_waiting = false;
  return s.size != 0;
}

std::int32_t read_stream(std::uint8_t* buffer, std::uint32_t length) {
  Stream& s = stream_state;
  const std::uint64_t end = s.served.load(std::memory_order_relaxed) + length;
  // While the grant covers the whole read, the mutex is not taken; the acquire pairs with the
  // release in grant(). A read that passes the grant takes nothing until all of it is allowed.
  if (end > s.granted.load(std::memory_order_acquire) && !wait_for_grant(s, end)) {
    errno = ENODATA;
    return -1;
  }
  // Copies up to the packet's end, then wraps. With an 8-byte packet at position 6, a 5-byte read
  // takes 2 bytes, then 3, leaving position at 3.
  for (std::uint32_t left = length; left > 0;) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, s.size - s.position));
    std::memcpy(buffer, s.packet.data() + s.position, n);
    buffer += n;
    left -= n;
    s.position += n;
    if (s.position == s.size) s.position = 0;
  }
  s.served.store(end, std::memory_order_relaxed);
  return static_cast<std::int32_t>(length);
}

std::int32_t do_init() { return kDescriptor; }

std::int32_t do_send(const std::uint8_t* data, std::uint32_t length) {
  // Replaces whatever was still unread from the previous command.
  pending = reply_to(data, length);
  return static_cast<std::int32_t>(length);
}

std::int32_t do_receive(std::uint8_t* buffer, std::uint32_t length) {
  // Replies can be taken in pieces: 14 bytes read from a 21-byte answer leave 7 for the next read.
  if (length <= pending.size()) {
    std::memcpy(buffer, pending.data(), length);
    pending = pending.subspan(length);
    return static_cast<std::int32_t>(length);
  }
  // The stream is reached only once the replies are used up; a read longer than what is left of a
  // reply fails instead of returning less.
  if (pending.empty() && stream_state.size != 0) return read_stream(buffer, length);
  errno = ENODATA;
  return -1;
}

}  // namespace

void stream(std::span<const std::uint8_t> packet) {
  Stream& s = stream_state;
  std::lock_guard lock(s.mutex);
  s.size = std::min(packet.size(), s.packet.size());
  std::copy_n(packet.begin(), s.size, s.packet.begin());
  s.position = 0;
  s.served.store(0, std::memory_order_relaxed);
  s.granted.store(0, std::memory_order_relaxed);
  // After an empty packet this wakes a reader blocked on the grant, whose read then fails, and
  // lets wait_for_drain() return.
  s.changed.notify_all();
}

void grant(std::uint64_t packets) {
  Stream& s = stream_state;
  std::lock_guard lock(s.mutex);
  const std::uint64_t now = s.granted.load(std::memory_order_relaxed);
  // Division tests for overflow before multiplying. Three 8-byte packets add 24, while kUnlimited
  // brings a stream's total to exactly UINT64_MAX. The max with 1 avoids dividing by zero when no
  // stream is set.
  const std::uint64_t more = packets > (UINT64_MAX - now) / std::max<std::size_t>(s.size, 1)
                                 ? UINT64_MAX - now
                                 : packets * s.size;
  s.granted.store(now + more, std::memory_order_release);
  s.changed.notify_all();
}

void wait_for_drain() {
  Stream& s = stream_state;
  std::unique_lock lock(s.mutex);
  // reader_waiting can still be true just after a grant, before the reader wakes; comparing the
  // totals keeps that from passing as drained. The totals meet only if the reader's requests end
  // exactly on the grant.
  s.changed.wait(lock, [&] {
    return s.size == 0 || (s.reader_waiting && s.served.load(std::memory_order_relaxed) ==
                                                   s.granted.load(std::memory_order_relaxed));
  });
}

std::uint64_t packets_streamed() {
  Stream& s = stream_state;
  std::lock_guard lock(s.mutex);
  // Whole packets only: 20 bytes served of an 8-byte packet count as 2.
  return s.size == 0 ? 0 : s.served.load(std::memory_order_relaxed) / s.size;
}

}  // namespace loopback

extern "C" {
__attribute__((visibility("default"))) std::int32_t bt_init() { return loopback::do_init(); }
// Opening took no resource, so there is nothing to release here.
__attribute__((visibility("default"))) void bt_restore(std::int32_t) {}
__attribute__((visibility("default"))) std::int32_t bt_send_data(std::int32_t,
                                                                 const std::uint8_t* data,
                                                                 std::uint32_t length) {
  return loopback::do_send(data, length);
}
__attribute__((visibility("default"))) std::int32_t bt_receive_data(std::int32_t,
                                                                    std::uint8_t* buffer,
                                                                    std::uint32_t length) {
  return loopback::do_receive(buffer, length);
}
}
