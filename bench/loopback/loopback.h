// Control side of the in-memory loopback transport, the benchmarks' libbluetooth_zel_pure.so.
//
// Every command written is answered at once with the events its operation waits for, kept
// as constant byte strings, so that a read is one copy. Once a stream packet is set, reads
// that go past the replies are served from that packet repeated, up to the packets granted:
// a read that would pass the grant waits for the next one. Nothing allocates.
#pragma once

#include <cstdint>
#include <span>

namespace loopback {

// The descriptor bt_init returns.
inline constexpr std::int32_t kDescriptor = 7;

// Repeats this packet (copied, at most kMaxPacket bytes) after the replies; an empty span
// ends streaming. Resets the grant to none.
inline constexpr std::size_t kMaxPacket = 1024;
void stream(std::span<const std::uint8_t> packet);

// Lets the reader have this many more packets of the stream; kUnlimited lifts the limit.
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;
void grant(std::uint64_t packets);

// Waits until a reader has taken every granted packet and asks for more.
void wait_for_drain();

// Packets served since the last stream().
std::uint64_t packets_streamed();

}  // namespace loopback
