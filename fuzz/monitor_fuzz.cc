// The test-mode traffic monitor fed an arbitrary byte stream, read failures mixed in.
//
// Input: the whole stream the monitor reads once test mode is entered, as read by
// fuzz_input::queue_stream_then_end: a byte with the top bit set is a transport record (bit 6
// queues a read failure, otherwise the low six bits count the bytes after it that join the
// stream), any other byte joins the stream by itself. The stream ends in a way that ends the
// monitor, which is then joined: every input runs to its end without a stop request.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bluetooth_hw_test.h"
#include "fuzz_support.h"
#include "fuzz_transport.h"
#include "link/reader_thread.h"
#include "link/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bthw::link;
  fuzz_transport::reset();
  // The Command Completes of the four steps of the entry.
  fuzz_transport::push({0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x00});
  fuzz_transport::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00});
  fuzz_transport::push({0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00});
  fuzz_transport::push({0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x00});
  fuzz_input::queue_stream_then_end(std::span(data, size));
  if (HW_TEST_BT_TestMode_enter(3) != 1) __builtin_trap();
  join_reader(bt_rx_thread);
  // The monitor has said it reads no more, and nothing but exit asks a reader to stop.
  if (bt_rx_thread.reading.load() || stop_requested()) __builtin_trap();
  if (HW_TEST_BT_TestMode_exit() != 1) __builtin_trap();
  return 0;
}
