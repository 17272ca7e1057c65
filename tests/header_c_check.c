/* The public header is plain C: every declaration compiles and has the expected type. */
#include "bluetooth_hw_test.h"

/* Checks the public header at compile time by assigning its functions to pointers whose types are
   spelled out by hand, so a changed signature draws a compiler diagnostic here. Nothing is called
   through these pointers; running the check only compares them with null. */
static void on_line(const char* line) { (void)line; }

int header_c_check(void);
/* The separate prototype above satisfies compilers set to warn about external functions defined
   without one. */
int header_c_check(void) {
  HW_TEST_BT_InquiryCallback callback = on_line;
  int (*operations[])(void) = {HW_TEST_BT_init, HW_TEST_BT_reset, HW_TEST_BT_TxOnlyTest_end,
                               HW_TEST_BT_TestMode_exit, HW_TEST_BT_LE_Tx_end};
  void (*deinit)(void) = HW_TEST_BT_deinit;
  int (*tx)(unsigned char, unsigned char, unsigned char, unsigned char, unsigned int) =
      HW_TEST_BT_TxOnlyTest_start;
  int (*rx)(unsigned char, unsigned char, unsigned char, unsigned int) =
      HW_TEST_BT_NonSignalRx_start;
  int (*rx_end)(unsigned int*, float*, unsigned int*, float*) = HW_TEST_BT_NonSignalRx_end;
  int (*enter)(unsigned int) = HW_TEST_BT_TestMode_enter;
  int (*inquiry)(HW_TEST_BT_InquiryCallback) = HW_TEST_BT_Inquiry;
  int (*le_tx)(unsigned char, unsigned char) = HW_TEST_BT_LE_Tx_start;
  int (*le_rx)(unsigned char) = HW_TEST_BT_LE_Rx_start;
  int (*le_rx_end)(unsigned short*) = HW_TEST_BT_LE_Rx_end;
  int (*le_enhanced_rx)(unsigned char, unsigned char, unsigned char) =
      HW_TEST_BT_LE_Enhanced_Rx_start;
  int (*le_enhanced_tx)(unsigned char, unsigned char, unsigned char, unsigned char) =
      HW_TEST_BT_LE_Enhanced_Tx_start;
  /* The _fn names are function types, not pointer types, hence the added star. */
  bt_init_fn* pointers[] = {&bt_init};
  bt_restore_fn* restore = &bt_restore;
  bt_send_data_fn* send = &bt_send_data;
  bt_receive_data_fn* receive = &bt_receive_data;
  /* Using the variables here keeps them from being reported as unused; the result is 1 when the
     tested pointers are non-null. */
  return callback != 0 && operations[0] != 0 && deinit != 0 && tx != 0 && rx != 0 && rx_end != 0 &&
         enter != 0 && inquiry != 0 && le_tx != 0 && le_rx != 0 && le_rx_end != 0 &&
         le_enhanced_rx != 0 && le_enhanced_tx != 0 && pointers[0] != 0 && restore != 0 &&
         send != 0 && receive != 0;
}
