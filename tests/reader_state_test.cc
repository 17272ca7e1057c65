// What a caller cannot see of the reader threads: the shared stop flag at an inquiry's end, a
// stop requested while the monitor waits inside a read, and the monitor's record once it has
// ended by itself; and the descriptor check that no caller can reach. Built from the library's
// own sources to reach its state.
#include <chrono>
#include <thread>

#include "library.h"
#include "link/reader_thread.h"
#include "link/state.h"

namespace {

using bthw::link::bt_inquiry_thread;
using bthw::link::bt_rx_thread;
using logcap::Line;
using namespace testing_support;

std::uint8_t stop_flag() { return bthw::link::bt_thread_exit.load(std::memory_order_relaxed); }

class ReaderState : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    fake::set_blocking(true);
  }
};

// The completion is the one end at which the thread sets the flag, once the caller's function
// has had the completion line; a fault leaves the flag as it was.
TEST_F(ReaderState, OnlyACompletedInquirySetsTheStopFlag) {
  fake::push({0x04, 0x0f, 0x04, 0x0c, 0x01, 0x01, 0x04});  // Command Status with a failure
  ASSERT_EQ(HW_TEST_BT_Inquiry(testing_support::inquiry_lines::record), 1);
  ASSERT_TRUE(fake::wait_until_drained());
  bthw::link::join_reader(bt_inquiry_thread);
  EXPECT_EQ(stop_flag(), 0);

  fake::push({0x04, 0x01, 0x01, 0x00});  // Inquiry Complete
  ASSERT_EQ(HW_TEST_BT_Inquiry(testing_support::inquiry_lines::record), 1);
  ASSERT_TRUE(fake::wait_until_drained());
  bthw::link::join_reader(bt_inquiry_thread);
  EXPECT_EQ(stop_flag(), 1);
  EXPECT_EQ(testing_support::inquiry_lines::all(),
            std::vector<std::string>{"---Inquiry completed---\n"});
}

// The monitor looks at the flag between packets: a packet whose indicator arrives after the
// stop was asked for is read and logged whole, and nothing after it is read.
TEST_F(ReaderState, MonitorStoppedInsideAReadFinishesThatPacketFirst) {
  testing_support::enter_test_mode();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  bthw::link::request_stop(true);
  const Bytes event = {0x04, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00};
  fake::push(event);
  fake::push({0x04});
  testing_support::allow_unread_bytes();  // the next packet's first byte, never read
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  EXPECT_EQ(testing_support::lines_after_trace("BT_Rx_Thread"),
            testing_support::packet_lines("BT_Rx_Thread", "Receive HCI event\n", event));
  EXPECT_EQ(fake::pending(), 1U);
  EXPECT_FALSE(bt_rx_thread.started);
}

// A monitor that has ended by itself does not stand in the way of a new entry, which joins it
// before starting the next.
TEST_F(ReaderState, EnterAfterTheMonitorEndedByItselfStartsANewOne) {
  testing_support::enter_test_mode();
  fake::push({0x01});  // an indicator the monitor does not handle
  ASSERT_TRUE(fake::wait_until_drained());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (bt_rx_thread.reading.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(bt_rx_thread.reading.load());
  EXPECT_TRUE(bt_rx_thread.started);  // ended, not yet joined

  testing_support::enter_test_mode();
  EXPECT_EQ(sent().size(), 8U);
  ASSERT_TRUE(fake::wait_for_blocked_read());
  std::size_t traces = 0;
  for (const Line& line : lines_of("BT_Rx_Thread")) traces += is_entry_trace(line, "BT_Rx_Thread");
  EXPECT_EQ(traces, 2U);
  EXPECT_TRUE(bt_rx_thread.reading.load());
}

// The descriptor check, which a caller cannot reach: an open never leaves the vendor library
// loaded with a negative descriptor. Every operation that reaches the controller refuses with
// its line after its entry trace, and sends nothing.
struct GuardedOperation {
  const char* label;
  int (*call)();
};
void PrintTo(const GuardedOperation& operation, std::ostream* out) { *out << operation.label; }

const GuardedOperation kGuardedOperations[] = {
    {"HW_TEST_BT_reset", [] { return HW_TEST_BT_reset(); }},
    {"HW_TEST_BT_TxOnlyTest_start", [] { return HW_TEST_BT_TxOnlyTest_start(4, 0, 0, 0, 0); }},
    {"HW_TEST_BT_NonSignalRx_start", [] { return HW_TEST_BT_NonSignalRx_start(0, 0, 0, 0); }},
    {"HW_TEST_BT_NonSignalRx_end",
     [] {
       unsigned int report_0 = 0, report_2 = 0;
       float report_1 = 0, report_3 = 0;
       return HW_TEST_BT_NonSignalRx_end(&report_0, &report_1, &report_2, &report_3);
     }},
    {"HW_TEST_BT_TestMode_enter", [] { return HW_TEST_BT_TestMode_enter(3); }},
    {"BT_Inquiry", [] { return HW_TEST_BT_Inquiry(testing_support::inquiry_lines::record); }},
    {"HW_TEST_BT_LE_Tx_start", [] { return HW_TEST_BT_LE_Tx_start(0, 0); }},
    {"HW_TEST_BT_LE_Tx_end", [] { return HW_TEST_BT_LE_Tx_end(); }},
    {"HW_TEST_BT_LE_Rx_start", [] { return HW_TEST_BT_LE_Rx_start(0); }},
    {"HW_TEST_BT_LE_Rx_end",
     [] {
       unsigned short count = 0;
       return HW_TEST_BT_LE_Rx_end(&count);
     }},
    {"HW_TEST_BT_LE_Enhanced_Rx_start", [] { return HW_TEST_BT_LE_Enhanced_Rx_start(0, 1, 0); }},
    {"HW_TEST_BT_LE_Enhanced_Tx_start",
     [] { return HW_TEST_BT_LE_Enhanced_Tx_start(0, 37, 0, 1); }},
};

class InvalidDescriptor : public LibraryTest,
                          public ::testing::WithParamInterface<GuardedOperation> {};

TEST_P(InvalidDescriptor, RefusesTheOperationAndSendsNothing) {
  const GuardedOperation& operation = GetParam();
  const std::int32_t open = bthw::link::bt_fd;
  bthw::link::bt_fd = -2;
  EXPECT_EQ(operation.call(), 0);
  const std::vector<Line> lines = logcap::lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], operation.label));
  EXPECT_EQ(lines[1], error_line(operation.label, "bt driver fd is invalid!\n"));
  EXPECT_TRUE(fake::calls().empty());
  bthw::link::bt_fd = open;
}

INSTANTIATE_TEST_SUITE_P(Operations, InvalidDescriptor, ::testing::ValuesIn(kGuardedOperations),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

// Closed with a negative descriptor, the vendor library is unloaded without a hand-back and the
// descriptor keeps its value; the next close finds nothing loaded.
TEST_F(ReaderState, DeinitWithAnInvalidDescriptorUnloadsWithoutAHandBack) {
  bthw::link::bt_fd = -2;
  HW_TEST_BT_deinit();
  const std::vector<Line> lines = logcap::lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], "HW_TEST_BT_deinit"));
  EXPECT_EQ(lines[1], error_line("HW_TEST_BT_deinit", "bt driver fd is invalid!\n"));
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(bthw::link::bt_lib_handle.load(), nullptr);
  EXPECT_EQ(bthw::link::bt_fd.load(), -2);
  logcap::clear();
  HW_TEST_BT_deinit();
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_deinit: zel bt library is unloaded!\n"});
}

}  // namespace
