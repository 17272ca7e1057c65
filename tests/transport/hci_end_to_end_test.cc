// The test library through hci: as it would run against a controller the kernel drives: the
// transport's end of a packet socket pair stands where the user channel's socket would be,
// and the simulated controller serves the far end packet by packet.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth_hw_test.h"
#include "foreign_cases.h"
#include "hci_seam.h"
#include "inquiry_lines.h"
#include "log_capture.h"
#include "packet_controller.h"
#include "session.h"
#include "sim_scenarios.h"

namespace {

namespace inquiry_lines = testing_support::inquiry_lines;

using namespace std::chrono_literals;
using hci_seam::PacketController;
using peer::Bytes;
using session::read_dumps;

// hci:0 opened through the pair, the scenario's controller at the far end, its clock a
// hundred times faster than real time as the session's. The link's read wait is real time, not
// the controller's: a second, far longer than any answer or inquiry pause takes; the reads the
// foreign controller leaves unanswered, and the monitor's last read, wait it out.
class HciSession : public session::Session {
 protected:
  explicit HciSession(const char* scenario = "default")
      : Session("hci:0", "1000"), pairs_([this, scenario](int far_end) {
          controller_ = std::make_unique<PacketController>(
              far_end, *bthw::sim::find_scenario(scenario), 0.01);
        }) {}

  // The packets the controller read, each as one read returned it.
  std::vector<Bytes> packets() { return controller_->packets(); }

 private:
  std::unique_ptr<PacketController> controller_;
  hci_seam::PacketPairs pairs_;
};

TEST_F(HciSession, ResetLeReceiverTestAndInquiryEachSucceed) {
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(read_dumps("HW_TEST_BT_reset"), std::vector<std::string>{"04 0e 04 01 03 0c 00"});

  EXPECT_EQ(HW_TEST_BT_LE_Rx_start(0x27), 1);
  std::this_thread::sleep_for(20ms);  // 2 simulated seconds: 3200 packets and more
  unsigned short count = 0;
  EXPECT_EQ(HW_TEST_BT_LE_Rx_end(&count), 1);
  EXPECT_GE(count, 3200);
  EXPECT_EQ(read_dumps("HW_TEST_BT_LE_Rx_start"), std::vector<std::string>{"04 0e 04 01 1d 20 00"});

  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  ASSERT_TRUE(inquiry_lines::wait_for_last(session::kCompletionLine, 10s));
  EXPECT_EQ(inquiry_lines::all(),
            (std::vector<std::string>{"    00:5e:10:00:00:01\n", "    00:5e:10:00:00:02\n",
                                      "    00:5e:10:00:00:03\n", "---Inquiry completed---\n"}));
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});

  // Every command reached the controller as one whole packet.
  const Bytes reset = {0x01, 0x03, 0x0c, 0x00};
  EXPECT_EQ(packets(), (std::vector<Bytes>{reset,
                                           {0x01, 0x1d, 0x20, 0x01, 0x27},
                                           {0x01, 0x1f, 0x20, 0x00},
                                           {0x01, 0x01, 0x04, 0x05, 0x33, 0x8b, 0x9e, 0x05, 0x0a},
                                           reset}));
}

TEST_F(HciSession, MonitorReadsTheTesterThroughTestMode) {
  ASSERT_EQ(HW_TEST_BT_TestMode_enter(5), 1);
  // The tester's last packet: Disconnection Complete, handle 2, remote user terminated.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> dumps;
  while (std::chrono::steady_clock::now() < give_up) {
    dumps = read_dumps("BT_Rx_Thread");
    if (!dumps.empty() && dumps.back() == "04 05 04 00 02 00 13") break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  // Connection Complete, eight ACL packets looped back, Disconnection Complete.
  ASSERT_EQ(dumps.size(), 10U);
  EXPECT_EQ(dumps.front(), "04 03 0b 00 02 00 02 7e 57 10 5e 00 01 00");
  EXPECT_EQ(dumps.back(), "04 05 04 00 02 00 13");
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
}

class HciForeignSession : public HciSession, public ::testing::WithParamInterface<foreign::Case> {
 protected:
  HciForeignSession() : HciSession("foreign") {}
};

TEST_P(HciForeignSession, VendorAndLeTestsAreRefusedAndTheLinkStaysUsable) {
  foreign::check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Hci, HciForeignSession, ::testing::ValuesIn(foreign::cases()),
                         foreign::case_name);

}  // namespace
