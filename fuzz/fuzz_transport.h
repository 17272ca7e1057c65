// The fuzz targets' vendor transport, a libbluetooth_zel_pure.so of their own: one incoming
// stream with read failures at chosen points, every read answered at once from what is queued
// (a read the stream cannot fill fails with ENODATA), every send accepted, nothing recorded.
// Its storage is kept from input to input, so that an input allocates nothing here once the
// buffers have grown to the largest input.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace fuzz_transport {

// Empties the stream.
void reset();
// Queues bytes at the end of the stream.
void push(std::span<const std::uint8_t> bytes);
void push(std::initializer_list<std::uint8_t> bytes);
// Queues a failure: the read that reaches this point fails with err, consuming the bytes
// before it and nothing after.
void push_failure(int err);

}  // namespace fuzz_transport
