// The fuzz targets' controller and input decoding over their own transport; their log is the
// tests' log sink with none installed, which formats every message and drops it.
#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "bluetooth_hw_test.h"
#include "fuzz_transport.h"

namespace fuzz_input {

bool take_transport_record(std::span<const std::uint8_t>& input) {
  if (input.empty() || (input[0] & 0x80) == 0) return false;
  const std::uint8_t head = input[0];
  input = input.subspan(1);
  if ((head & 0x40) != 0) {
    fuzz_transport::push_failure((head & 0x01) != 0 ? ECONNRESET : ETIMEDOUT);
    return true;
  }
  const std::size_t n = std::min<std::size_t>(head & 0x3f, input.size());
  fuzz_transport::push(input.first(n));
  input = input.subspan(n);
  return true;
}

void queue_stream_then_end(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    if (take_transport_record(input)) continue;
    fuzz_transport::push(input.first(1));
    input = input.subspan(1);
  }
  fuzz_transport::push_failure(EIO);
  fuzz_transport::push({0x00});
}

}  // namespace fuzz_input

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_transport::reset();
  return HW_TEST_BT_init() == 1 ? 0 : 1;
}
