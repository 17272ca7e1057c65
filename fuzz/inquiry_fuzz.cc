// The inquiry thread fed an arbitrary byte stream, read failures mixed in.
//
// Input: the whole stream the thread reads once the inquiry is sent, as read by
// fuzz_input::queue_stream_then_end (see monitor_fuzz.cc). The thread ends by the completion,
// a fault, or the end of the stream, and is then joined. Every line handed to the caller's
// function is an address line or, last of all, the completion line; the stop flag is set
// exactly when the completion line came.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "bluetooth_hw_test.h"
#include "fuzz_support.h"
#include "fuzz_transport.h"
#include "link/reader_thread.h"
#include "link/state.h"

namespace {

constexpr const char* kCompletionLine = "---Inquiry completed---\n";
// Written by the inquiry thread only, and read after it was joined.
bool completed = false;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "    " then six two-digit lower-case numbers separated by colons, then a line feed.
bool is_address_line(const char* line) {
  if (std::strlen(line) != 22 || std::strncmp(line, "    ", 4) != 0 || line[21] != '\n') {
    return false;
  }
  for (std::size_t i = 4; i < 21; ++i) {
    const bool colon = (i - 4) % 3 == 2;
    if (colon ? line[i] != ':' : !is_hex_digit(line[i])) return false;
  }
  return true;
}

void report(const char* line) {
  if (completed) __builtin_trap();  // nothing after the completion line
  if (std::strcmp(line, kCompletionLine) == 0) {
    completed = true;
  } else if (!is_address_line(line)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bthw::link;
  fuzz_transport::reset();
  completed = false;
  fuzz_input::queue_stream_then_end(std::span(data, size));
  if (HW_TEST_BT_Inquiry(report) != 1) __builtin_trap();
  join_reader(bt_inquiry_thread);
  if (bt_inquiry_thread.reading.load() || stop_requested() != completed) __builtin_trap();
  return 0;
}
