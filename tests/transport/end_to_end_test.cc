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
#include "log_capture.h"
#include "peer.h"
#include "session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using peer::ScopedEnv;
using session::read_bytes;
using session::run;
using session::Session;

TEST_F(Session, EveryOperationSucceedsAgainstTheSimulatedController) {
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(read_bytes("HW_TEST_BT_reset"),
            (std::vector<std::string>{"04", "0e", "04", "01", "03", "0c", "00"}));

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

  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});
}

TEST_F(Session, ControllerRefusesAChannelAboveThirtyNine) {
  EXPECT_EQ(HW_TEST_BT_LE_Rx_start(0x28), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_LE_Rx_start: Receive unexpected event\n"});
  EXPECT_EQ(read_bytes("HW_TEST_BT_LE_Rx_start"),
            (std::vector<std::string>{"04", "0e", "04", "01", "1d", "20", "12"}));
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
  // The wait is 200 ms; the bound is loose so that a slow machine passes too.
  EXPECT_GE(waited, 200ms);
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
