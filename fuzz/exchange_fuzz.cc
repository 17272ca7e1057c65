// Every command exchange given arbitrary replies, read failures mixed in.
//
// Input: a sequence of records. A byte with the top bit set is a chunk for the transport:
// bit 6 set queues a read failure; otherwise the low six bits give how many following bytes
// join the incoming stream. Any other byte runs operation (byte % count) with the next eight
// bytes as its arguments, after which the stream is cleared. At most eight operations run, enough
// for a test's start and end among others: each formats its log lines, and a longer input would
// cost time in proportion while adding little.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bluetooth_hw_test.h"
#include "fuzz_support.h"
#include "fuzz_transport.h"

namespace {

constexpr int kMostOperations = 8;

using Arguments = std::span<const std::uint8_t, 8>;

unsigned int word(Arguments a, std::size_t at) {
  return static_cast<unsigned int>(a[at] | (a[at + 1] << 8) | (a[at + 2] << 16) |
                                   (a[at + 3] << 24));
}

int run(std::uint8_t selector, Arguments a) {
  unsigned int r0 = 0, r2 = 0;
  float r1 = 0, r3 = 0;
  unsigned short count = 0;
  switch (selector % 11) {
    case 0:
      return HW_TEST_BT_reset();
    case 1:
      return HW_TEST_BT_TxOnlyTest_start(a[0], a[1], a[2], a[3], word(a, 4));
    case 2:
      return HW_TEST_BT_NonSignalRx_start(a[0], a[1], a[2], word(a, 4));
    case 3:
      return HW_TEST_BT_NonSignalRx_end(&r0, &r1, &r2, &r3);
    case 4:
      return HW_TEST_BT_LE_Tx_start(a[0], a[1]);
    case 5:
      return HW_TEST_BT_LE_Tx_end();
    case 6:
      return HW_TEST_BT_LE_Rx_start(a[0]);
    case 7:
      return HW_TEST_BT_LE_Rx_end(&count);
    case 9:
      return HW_TEST_BT_LE_Enhanced_Rx_start(a[0], a[1], a[2]);
    case 10:
      return HW_TEST_BT_LE_Enhanced_Tx_start(a[0], a[1], a[2], a[3]);
    default:
      return HW_TEST_BT_TxOnlyTest_end();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_transport::reset();
  std::span<const std::uint8_t> input(data, size);
  for (int operations = 0; !input.empty() && operations < kMostOperations;) {
    if (fuzz_input::take_transport_record(input)) continue;
    const std::uint8_t head = input[0];
    input = input.subspan(1);
    if (input.size() < 8) break;
    run(head, input.first<8>());
    ++operations;
    input = input.subspan(8);
    fuzz_transport::reset();
  }
  return 0;
}
