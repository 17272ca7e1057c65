// What a caller cannot see of the reader threads: the shared stop flag at an inquiry's end, a
// stop requested while the monitor waits inside a read, and the monitor's record once it has
// ended by itself. Built from the library's own sources to reach its state.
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

}  // namespace
