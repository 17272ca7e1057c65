// Operations that a BR/EDR controller of another maker cannot run: it answers the vendor and
// LE test commands with Command Status "Unknown HCI Command" (04 0f 04 01 01, then the
// opcode). Each operation fails with its mismatch message, or, where it waits for a longer
// event than that, with its receive failure once the wait runs out (errno 110, ETIMEDOUT);
// either way the link stays usable for the next reset.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"
#include "log_capture.h"
#include "session.h"

namespace foreign {

struct Case {
  const char* name;
  const char* label;
  std::function<int()> call;
  std::string error;  // the one ERROR line
  // The read dumps: the Command Status found unexpected, or none where the read failed.
  std::vector<std::string> reply;
};

inline std::vector<Case> cases() {
  return {
      // Awaits the 14-byte Connection Complete; gets 7 bytes and then nothing.
      {"TxOnlyTestStart",
       "HW_TEST_BT_TxOnlyTest_start",
       [] { return HW_TEST_BT_TxOnlyTest_start(0x00, 0x00, 0x00, 0x00, 0); },
       "HW_TEST_BT_TxOnlyTest_start: Receive connection complete event fails errno 110\n",
       {}},
      // Test type 10 awaits the 7-byte Command Complete alone.
      {"TxOnlyTestStartType10",
       "HW_TEST_BT_TxOnlyTest_start",
       [] { return HW_TEST_BT_TxOnlyTest_start(0x0a, 0x00, 0x00, 0x00, 0); },
       "HW_TEST_BT_TxOnlyTest_start: Receive unexpected event\n",
       {"04 0f 04 01 01 0d fc"}},
      {"NonSignalRxStart",
       "HW_TEST_BT_NonSignalRx_start",
       [] { return HW_TEST_BT_NonSignalRx_start(0x00, 0x00, 0x00, 0); },
       "HW_TEST_BT_NonSignalRx_start: Receive connection complete event fails errno 110\n",
       {}},
      // Awaits the 23-byte report.
      {"NonSignalRxEnd",
       "HW_TEST_BT_NonSignalRx_end",
       [] {
         unsigned int report_0 = 0, report_2 = 0;
         float report_1 = 0, report_3 = 0;
         return HW_TEST_BT_NonSignalRx_end(&report_0, &report_1, &report_2, &report_3);
       },
       "HW_TEST_BT_NonSignalRx_end: Receive command complete event fails errno 110\n",
       {}},
      // The chain stops at its first step, the vendor set Tx power command; no monitor starts.
      {"TestModeEnter",
       "HW_TEST_BT_TestMode_enter",
       [] { return HW_TEST_BT_TestMode_enter(7); },
       "HW_TEST_BT_TestMode_enter: Receive unexpected event\n",
       {"04 0f 04 01 01 79 fc"}},
      {"LeTxStart",
       "HW_TEST_BT_LE_Tx_start",
       [] { return HW_TEST_BT_LE_Tx_start(0x00, 0x13); },
       "HW_TEST_BT_LE_Tx_start: Receive unexpected event\n",
       {"04 0f 04 01 01 1e 20"}},
      {"LeRxStart",
       "HW_TEST_BT_LE_Rx_start",
       [] { return HW_TEST_BT_LE_Rx_start(0x13); },
       "HW_TEST_BT_LE_Rx_start: Receive unexpected event\n",
       {"04 0f 04 01 01 1d 20"}},
      {"LeEnhancedRxStart",
       "HW_TEST_BT_LE_Enhanced_Rx_start",
       [] { return HW_TEST_BT_LE_Enhanced_Rx_start(0x13, 0x02, 0x00); },
       "HW_TEST_BT_LE_Enhanced_Rx_start: Receive unexpected event\n",
       {"04 0f 04 01 01 33 20"}},
      {"LeEnhancedTxStart",
       "HW_TEST_BT_LE_Enhanced_Tx_start",
       [] { return HW_TEST_BT_LE_Enhanced_Tx_start(0x13, 0xff, 0x00, 0x03); },
       "HW_TEST_BT_LE_Enhanced_Tx_start: Receive unexpected event\n",
       {"04 0f 04 01 01 34 20"}},
      // Both ends await the 9-byte Command Complete of LE Test End.
      {"LeTxEnd",
       "HW_TEST_BT_LE_Tx_end",
       [] { return HW_TEST_BT_LE_Tx_end(); },
       "HW_TEST_BT_LE_Tx_end: Receive command complete event fails errno 110\n",
       {}},
      {"LeRxEnd",
       "HW_TEST_BT_LE_Rx_end",
       [] {
         unsigned short count = 0;
         return HW_TEST_BT_LE_Rx_end(&count);
       },
       "HW_TEST_BT_LE_Rx_end: Receive command complete event fails errno 110\n",
       {}},
  };
}

inline std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

// Runs the case in an open session, then a reset that must succeed.
inline void check(const Case& c) {
  EXPECT_EQ(c.call(), 0);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{c.error});
  EXPECT_EQ(session::read_dumps(c.label), c.reply);
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});
}

}  // namespace foreign
