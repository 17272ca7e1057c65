// What the fuzz targets share: the controller opened over their own transport before the first
// input, the transport records of an input, and a log that formats and drops every message.
#pragma once

#include <cstdint>
#include <span>

namespace fuzz_input {

// A record for the transport is a byte with the top bit set: with bit 6 set it queues a read
// failure (the link reset when bit 0 is set too, else a read wait that ended); otherwise its low
// six bits give how many of the bytes after it join the incoming stream. When the input starts with
// one, consumes it, queues what it says and returns true.
bool take_transport_record(std::span<const std::uint8_t>& input);

// The whole input as the incoming stream: transport records, and every other byte joining the
// stream by itself. Then a read failure and a 0x00, after which a reader thread ends whatever
// it was reading: the failure ends a header or payload read, and after a failed indicator read
// the 0x00 is an indicator no reader accepts.
void queue_stream_then_end(std::span<const std::uint8_t> input);

}  // namespace fuzz_input
