// The H4 framer of the reader threads: one whole packet at a time into the reader's buffer,
// and the loop a reader thread runs over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "link/h4.h"
#include "link/log.h"
#include "link/state.h"

namespace bthw::link {

// A kind of packet a reader accepts, and the texts it logs for it.
struct PacketKind {
  std::uint8_t indicator;
  std::uint8_t header_length;  // bytes after the indicator
  std::uint8_t length_offset;  // of the payload length, counted from the indicator
  std::uint8_t length_width;   // 1 or 2 bytes, low byte first
  log::LabelLine received, header_failure, payload_failure;
};

// HCI event: Event_Code, then the 8-bit Parameter_Total_Length.
inline constexpr PacketKind kEventPacket = {
    h4::byte(h4::Indicator::kEvent),
    2,
    2,
    1,
    BTHW_LABEL_LINE(kDebug, "%s: Receive HCI event\n"),
    BTHW_LABEL_LINE(kError, "%s: Read event header fails\n"),
    BTHW_LABEL_LINE(kError, "%s: Read event param fails\n"),
};

enum class ReadOutcome {
  kPacket,  // a whole packet is in the buffer and in the log
  kRetry,   // the indicator could not be read, for now; nothing else was
  kEnd,     // logged; the reader does not go on after it (a fault, or the link is gone)
};

struct ReadResult {
  ReadOutcome outcome;
  std::size_t length;  // of the packet, indicator included, when there is one
};

// True for a failed read's errno that says the controller is gone for good: ECONNRESET,
// EPIPE, ENOTCONN, EBADF, EIO, ENXIO, ENODEV. Any other failure (a read wait that ended
// without a byte, an interrupted call) may pass.
bool link_gone(int error);

// Reads the indicator, then the header and payload of its kind into the cleared buffer,
// refusing a packet longer than the buffer, and dumps the packet. Every read is made on the
// reader's own link: once that link has been closed none is made, which ends the reader
// without a line, so that a read that outlived the close is its last.
ReadResult read_packet(const ReaderThread& reader, const char* label,
                       std::span<const PacketKind> kinds, std::span<std::uint8_t> buffer);

// A reader thread's loop: runs until the stop flag is found set, a guard fails, the framer
// ends it or handle(packet) returns false. The stop flag and the guards are looked at before
// every packet, a failed indicator read included.
template <typename Handle>
void read_until_stopped(const ReaderThread& reader, const char* label,
                        std::span<const PacketKind> kinds, std::span<std::uint8_t> buffer,
                        Handle handle) {
  while (!stop_requested() && guards_pass(label)) {
    const ReadResult result = read_packet(reader, label, kinds, buffer);
    if (result.outcome == ReadOutcome::kRetry) continue;
    if (result.outcome == ReadOutcome::kEnd || !handle(buffer.first(result.length))) break;
  }
}

}  // namespace bthw::link
