// The test library against the host transport's simulated controller: every operation
// succeeds end to end, a silent controller fails an operation within the bounded wait, a
// controller of another maker fails the vendor and LE operations and stays usable, and a
// capture of the session decodes with btmon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "bluetooth_hw_test.h"
#include "foreign_cases.h"
#include "inquiry_lines.h"
#include "log_capture.h"
#include "peer.h"
#include "session.h"
#include "wait_until.h"

namespace {

namespace inquiry_lines = testing_support::inquiry_lines;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using peer::run;
using peer::ScopedEnv;
using session::read_dumps;
using session::Session;

// The tester's last packet: Disconnection Complete, handle 2, remote user terminated.
const std::string kTesterLeft = "04 05 04 00 02 00 13";

// Until the monitor has dumped the tester's last packet; false when it does not in 10 s.
bool wait_until_tester_left() {
  return testing_support::wait_until(
      [] {
        const std::vector<std::string> dumps = read_dumps("BT_Rx_Thread");
        return !dumps.empty() && dumps.back() == kTesterLeft;
      },
      10s);
}

TEST_F(Session, EveryOperationSucceedsAgainstTheSimulatedController) {
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(read_dumps("HW_TEST_BT_reset"), std::vector<std::string>{"04 0e 04 01 03 0c 00"});

  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_start(0x04, 0x01, 0x02, 0x03, 300), 1);
  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_end(), 1);
  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_start(0x0a, 0x01, 0x02, 0x03, 300), 1);
  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_end(), 1);

  EXPECT_EQ(HW_TEST_BT_NonSignalRx_start(0x01, 0x02, 0x03, 0x11223344), 1);
  std::this_thread::sleep_for(20ms);  // 2 simulated seconds of packets
  unsigned int received = 0, bit_errors = 0;
  float packet_error_rate = -1, bit_error_rate = -1;
  EXPECT_EQ(HW_TEST_BT_NonSignalRx_end(&received, &packet_error_rate, &bit_errors, &bit_error_rate),
            1);
  // At least 1600 DH1 packets in 2 s, a small share of them lost, few bits in error.
  EXPECT_GE(received, 1500U);
  EXPECT_GT(packet_error_rate, 0.0F);
  EXPECT_LT(packet_error_rate, 0.01F);
  EXPECT_GT(bit_errors, 0U);
  EXPECT_LT(bit_errors, received * 216U / 1000U);
  EXPECT_GT(bit_error_rate, 0.0F);
  EXPECT_LT(bit_error_rate, 0.001F);

  EXPECT_EQ(HW_TEST_BT_LE_Tx_start(0x00, 0x13), 1);
  EXPECT_EQ(HW_TEST_BT_LE_Tx_end(), 1);
  EXPECT_EQ(HW_TEST_BT_LE_Rx_start(0x27), 1);
  std::this_thread::sleep_for(20ms);  // 2 simulated seconds: 3200 packets and more
  unsigned short count = 0;
  EXPECT_EQ(HW_TEST_BT_LE_Rx_end(&count), 1);
  EXPECT_GE(count, 3200);

  EXPECT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  ASSERT_TRUE(inquiry_lines::wait_for_last(session::kCompletionLine, 10s));
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 1);
  // The tester's traffic goes to the monitor; what came after its exit would reach the reset.
  EXPECT_TRUE(wait_until_tester_left());
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);

  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  // Whatever a reader thread logged while it waited between packets, nothing else failed.
  for (const std::string& error : logcap::errors()) {
    EXPECT_TRUE(error == "BT_Rx_Thread: Zero byte read\n" ||
                error == "BT_Inquiry_Thread: Zero byte read\n")
        << error;
  }
}

// The enhanced receiver on each PHY counts the simulated tester's 37-byte packets: one per
// 625 us on LE 1M and LE 2M, one per 3750 us on LE Coded (S=8); the transmitter ends with none.
TEST_F(Session, EnhancedTestsRunOnEveryPhy) {
  for (const auto& [phy, interval] :
       {std::pair<unsigned char, int>{0x01, 625}, std::pair<unsigned char, int>{0x02, 625},
        std::pair<unsigned char, int>{0x03, 3750}}) {
    SCOPED_TRACE("PHY " + std::to_string(phy));
    EXPECT_EQ(HW_TEST_BT_LE_Enhanced_Tx_start(0x13, 0xff, 0x00, phy), 1);
    EXPECT_EQ(HW_TEST_BT_LE_Tx_end(), 1);
    EXPECT_EQ(HW_TEST_BT_LE_Enhanced_Rx_start(0x13, phy, 0x01), 1);
    std::this_thread::sleep_for(30ms);  // 3 simulated seconds and more
    unsigned short count = 0;
    EXPECT_EQ(HW_TEST_BT_LE_Rx_end(&count), 1);
    EXPECT_GE(count, 3'000'000 / interval);
  }
  EXPECT_EQ(HW_TEST_BT_LE_Enhanced_Tx_start(0x13, 0x25, 0x00, 0x04), 1);
  EXPECT_EQ(HW_TEST_BT_LE_Tx_end(), 1);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});
}

class LeNoCodedSession : public Session {
 protected:
  LeNoCodedSession() : Session("sim:le-no-coded") {}
};

// What the controller lacks it refuses as unsupported (0x11), and the link stays usable.
TEST_F(LeNoCodedSession, CodedPhyAndLongPayloadsAreRefused) {
  EXPECT_EQ(HW_TEST_BT_LE_Enhanced_Rx_start(0x13, 0x03, 0x00), 0);
  EXPECT_EQ(HW_TEST_BT_LE_Enhanced_Tx_start(0x13, 0xff, 0x00, 0x02), 0);
  EXPECT_EQ(logcap::errors(), (std::vector<std::string>{
                                  "HW_TEST_BT_LE_Enhanced_Rx_start: Receive unexpected event\n",
                                  "HW_TEST_BT_LE_Enhanced_Tx_start: Receive unexpected event\n"}));
  EXPECT_EQ(read_dumps("HW_TEST_BT_LE_Enhanced_Rx_start"),
            std::vector<std::string>{"04 0e 04 01 33 20 11"});
  EXPECT_EQ(read_dumps("HW_TEST_BT_LE_Enhanced_Tx_start"),
            std::vector<std::string>{"04 0e 04 01 34 20 11"});
  EXPECT_EQ(HW_TEST_BT_LE_Enhanced_Tx_start(0x13, 0x25, 0x00, 0x02), 1);
  EXPECT_EQ(HW_TEST_BT_LE_Tx_end(), 1);
}

TEST_F(Session, ControllerRefusesAChannelAboveThirtyNine) {
  EXPECT_EQ(HW_TEST_BT_LE_Rx_start(0x28), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_LE_Rx_start: Receive unexpected event\n"});
  EXPECT_EQ(read_dumps("HW_TEST_BT_LE_Rx_start"), std::vector<std::string>{"04 0e 04 01 1d 20 12"});
}

std::string tester_acl(int first) {
  // Handle 0x0002, packet boundary "first, flushable", 17 bytes counting up from first.
  std::string packet = "02 02 20 11 00";
  for (int i = 0; i < 17; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02x", first + i);
    packet += byte;
  }
  return packet;
}

TEST_F(Session, MonitorLogsTheTesterConnectingLoopingBackAndLeaving) {
  ASSERT_EQ(HW_TEST_BT_TestMode_enter(5), 1);
  ASSERT_TRUE(wait_until_tester_left());
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);

  std::vector<std::string> expected = {
      // Connection Complete: status 0, handle 2, the tester 00:5e:10:57:7e:02, ACL.
      "04 03 0b 00 02 00 02 7e 57 10 5e 00 01 00"};
  for (int step = 1; step <= 8; ++step) expected.push_back(tester_acl(17 * step));
  expected.push_back(kTesterLeft);
  EXPECT_EQ(read_dumps("BT_Rx_Thread"), expected);
  // The four steps of the entry were answered as the controller answers them.
  EXPECT_EQ(read_dumps("HW_TEST_BT_TestMode_enter"),
            (std::vector<std::string>{"04 0e 04 01 79 fc 00", "04 0e 04 01 03 18 00",
                                      "04 0e 04 01 1a 0c 00", "04 0e 04 01 05 0c 00"}));
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
}

class PatientSession : public Session {
 protected:
  // 30 simulated seconds: 300 ms here.
  PatientSession() : Session("sim", "30000") {}
};

TEST_F(PatientSession, TestModeExitReturnsWithinAboutOneReadWait) {
  ASSERT_EQ(HW_TEST_BT_TestMode_enter(0), 1);
  ASSERT_TRUE(wait_until_tester_left());
  // The tester has left: the monitor waits in a read that ends within 300 ms.
  const auto start = Clock::now();
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  const auto waited = Clock::now() - start;
  EXPECT_LT(waited, 300ms + 500ms);  // one wait and a margin for a slow machine
}

class EndlessWaitSession : public Session {
 protected:
  // An hour's wait: only the handing back of the controller can end a read in time.
  EndlessWaitSession() : Session("sim", "3600000") {}
};

TEST_F(EndlessWaitSession, DeinitWithTheMonitorReadingEndsItsReadAndReturns) {
  ASSERT_EQ(HW_TEST_BT_TestMode_enter(0), 1);
  ASSERT_TRUE(wait_until_tester_left());
  HW_TEST_BT_deinit();
  EXPECT_EQ(HW_TEST_BT_reset(), 0);  // closed
  ASSERT_EQ(HW_TEST_BT_init(), 1);   // for TearDown
}

TEST_F(Session, InquiryHandsOverEachNeighbourThenTheCompletionLine) {
  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  // 6.4 simulated seconds: 64 ms here.
  ASSERT_TRUE(inquiry_lines::wait_for_last(session::kCompletionLine, 10s));
  EXPECT_EQ(inquiry_lines::all(),
            (std::vector<std::string>{"    00:5e:10:00:00:01\n", "    00:5e:10:00:00:02\n",
                                      "    00:5e:10:00:00:03\n", "---Inquiry completed---\n"}));
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
}

class AloneSession : public Session {
 protected:
  AloneSession() : Session("sim:alone") {}
};

TEST_F(AloneSession, InquiryFindsNobodyAndCompletes) {
  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  ASSERT_TRUE(inquiry_lines::wait_for_last(session::kCompletionLine, 10s));
  EXPECT_EQ(inquiry_lines::all(), std::vector<std::string>{"---Inquiry completed---\n"});
}

class SilentSession : public Session {
 protected:
  SilentSession() : Session("sim:silent") {}
};

TEST_F(SilentSession, OperationFailsWithinTheBoundedWait) {
  const auto start = Clock::now();
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{
                "HW_TEST_BT_reset: Receive command complete event fails errno 110\n"});
  // The wait is 5 simulated seconds, 50 ms; the bound is loose so that a slow machine passes.
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
}

class ForeignSession : public Session, public ::testing::WithParamInterface<foreign::Case> {
 protected:
  ForeignSession() : Session("sim:foreign") {}
};

TEST_P(ForeignSession, UnknownVendorAndLeCommandsFailTheOperationAndLeaveTheLinkUsable) {
  foreign::check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sim, ForeignSession, ::testing::ValuesIn(foreign::cases()),
                         foreign::case_name);

TEST(Capture, SessionDecodesWithBtmon) {
  if (!run("command -v btmon >/dev/null"))
    GTEST_SKIP() << "btmon is not installed (Debian package bluez)";
  peer::TempDir dir;
  const std::string path = dir.path("session.btsnoop");
  {
    ScopedEnv transport("BTHW_TRANSPORT", "sim");
    ScopedEnv capture("BTHW_BTSNOOP", path);
    ASSERT_EQ(HW_TEST_BT_init(), 1);
    EXPECT_EQ(HW_TEST_BT_reset(), 1);
    HW_TEST_BT_deinit();
  }
  const std::optional<std::string> decoded = run("btmon -r '" + path + "' 2>&1");
  ASSERT_TRUE(decoded);
  const std::size_t command = decoded->find("< HCI Command: Reset (0x03|0x0003) plen 0");
  const std::size_t event = decoded->find("> HCI Event: Command Complete (0x0e) plen 4");
  const std::size_t answered = decoded->find("Reset (0x03|0x0003) ncmd 1", event);
  const std::size_t status = decoded->find("Status: Success (0x00)", answered);
  EXPECT_NE(command, std::string::npos) << *decoded;
  EXPECT_NE(event, std::string::npos) << *decoded;
  EXPECT_LT(command, event) << *decoded;
  EXPECT_NE(answered, std::string::npos) << *decoded;
  EXPECT_NE(status, std::string::npos) << *decoded;
}

}  // namespace
