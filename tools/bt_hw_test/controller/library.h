// The library's operations, taken from libbluetooth_hw_test.so at run time by their exported
// names, and the order in which the log library and the vendor transport are loaded first.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"

namespace bthw::tool {

// The vendor transport's entry points, for the tool's own exchanges with the controller.
struct Transport {
  bt_init_fn init = nullptr;
  bt_restore_fn restore = nullptr;
  bt_send_data_fn send = nullptr;
  bt_receive_data_fn receive = nullptr;
};

struct Api {
  decltype(&HW_TEST_BT_init) init;
  decltype(&HW_TEST_BT_deinit) deinit;
  decltype(&HW_TEST_BT_reset) reset;
  decltype(&HW_TEST_BT_TxOnlyTest_start) tx_only_start;
  decltype(&HW_TEST_BT_TxOnlyTest_end) tx_only_end;
  decltype(&HW_TEST_BT_NonSignalRx_start) nonsignal_rx_start;
  decltype(&HW_TEST_BT_NonSignalRx_end) nonsignal_rx_end;
  decltype(&HW_TEST_BT_TestMode_enter) test_mode_enter;
  decltype(&HW_TEST_BT_TestMode_exit) test_mode_exit;
  decltype(&HW_TEST_BT_Inquiry) inquiry;
  decltype(&HW_TEST_BT_LE_Tx_start) le_tx_start;
  decltype(&HW_TEST_BT_LE_Tx_end) le_tx_end;
  decltype(&HW_TEST_BT_LE_Rx_start) le_rx_start;
  decltype(&HW_TEST_BT_LE_Rx_end) le_rx_end;
  // Extensions, which a library may lack.
  decltype(&HW_TEST_BT_LE_Enhanced_Rx_start) le_enhanced_rx_start;
  decltype(&HW_TEST_BT_LE_Enhanced_Tx_start) le_enhanced_tx_start;

  Transport transport;
  std::string library_path;  // where the library was loaded from

  // Exported names that the loaded library lacks; their pointers above are null.
  std::vector<std::string> absent;
  // Empty when the library has all of `names`; otherwise a message naming those it lacks.
  std::string lacking(std::initializer_list<const char*> names) const;
};

struct LoadOptions {
  std::string library = "libbluetooth_hw_test.so";
  std::string vendor = "libbluetooth_zel_pure.so";
};

// Loads the log library and the vendor transport into the global scope, so that the library's
// own bare-name loads find them, then the library, and takes the operations it has. On failure
// returns false with the reason in `error`.
bool load(const LoadOptions& options, Api& api, std::string& error);

}  // namespace bthw::tool
