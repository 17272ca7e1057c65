/*
 * Bluetooth hardware test library: the C interface a factory or engineering
 * test tool calls to exercise the device's Bluetooth controller.
 *
 * Every operation returns 1 for success and 0 for failure unless noted.
 * Operations are not thread-safe: the caller issues one at a time, and none
 * that reaches the controller while a reader thread (test mode, inquiry) runs.
 */
#ifndef BLUETOOTH_HW_TEST_H
#define BLUETOOTH_HW_TEST_H

#include <stdint.h>

#if defined(__GNUC__)
#define HW_TEST_BT_API __attribute__((visibility("default")))
#else
#define HW_TEST_BT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Entry points of the vendor transport library, "libbluetooth_zel_pure.so". */
typedef int32_t (*bt_init_fn)(void);
typedef void (*bt_restore_fn)(int32_t fd);
typedef int32_t (*bt_send_data_fn)(int32_t fd, const uint8_t* data, uint32_t length);
typedef int32_t (*bt_receive_data_fn)(int32_t fd, uint8_t* buffer, uint32_t length);

/* The entry points found by the last HW_TEST_BT_init; meaningful only while it holds. */
HW_TEST_BT_API extern bt_init_fn bt_init;
HW_TEST_BT_API extern bt_restore_fn bt_restore;
HW_TEST_BT_API extern bt_send_data_fn bt_send_data;
HW_TEST_BT_API extern bt_receive_data_fn bt_receive_data;

/* Receives one NUL-terminated inquiry line, on the inquiry thread; valid only during the call. */
typedef void (*HW_TEST_BT_InquiryCallback)(const char* line);

/* Loads the vendor transport library and opens the controller. Fails (0, one error line, the
 * library closed) when any of the four entry points is missing. Called while the controller is
 * open, it first closes it as HW_TEST_BT_deinit does, then opens it again.
 * While a reader thread that an earlier close left stranded (see HW_TEST_BT_deinit) still
 * waits in a read, it waits about a second for that reader to end; if the reader still reads
 * after that, it refuses: 0, one error line "HW_TEST_BT_init: <thread> is still running!",
 * nothing loaded or opened, so that no byte of the next controller goes to the old reader. It
 * opens as usual once that reader has ended. A close made by this call that leaves a reader
 * stranded refuses the same way, with the close's one line. */
HW_TEST_BT_API int HW_TEST_BT_init(void);
/* Hands the controller back and unloads the vendor transport library. A reader thread that
 * still runs (test-mode monitor, inquiry) is asked to stop and is waited for, about a second
 * at most after the controller was handed back, before the library is unloaded. A reader whose
 * read did not end by then is named in one error line; it is stranded: it reads nothing more
 * once its read returns and then ends, and until it has ended the vendor library and this
 * library stay loaded under it (a dlclose of this library does not unmap it) and
 * HW_TEST_BT_init refuses to open the next controller beside it (above). The inquiry's
 * callback still running at the completion line is not waited for past that second either; it
 * reads nothing, so no line is logged for it, and this library stays loaded until it returns.
 * Called from the inquiry's callback, it hands the controller back without waiting for the
 * calling thread, which ends once the callback returns; the vendor library stays loaded until
 * then. */
HW_TEST_BT_API void HW_TEST_BT_deinit(void);
/* HCI Reset. */
HW_TEST_BT_API int HW_TEST_BT_reset(void);

/* Classic transmit-only RF test; bits 16-31 of bytes_13_14 are ignored. */
HW_TEST_BT_API int HW_TEST_BT_TxOnlyTest_start(unsigned char test_type, unsigned char byte_7,
                                               unsigned char byte_8, unsigned char byte_12,
                                               unsigned int bytes_13_14);
/* Always returns 1; sends nothing. */
HW_TEST_BT_API int HW_TEST_BT_TxOnlyTest_end(void);

/* Classic non-signalling receive test. */
HW_TEST_BT_API int HW_TEST_BT_NonSignalRx_start(unsigned char byte_5, unsigned char byte_9,
                                                unsigned char byte_12, unsigned int bytes_21_24);
/* Ends the receive test; the four report values are written only on success. */
HW_TEST_BT_API int HW_TEST_BT_NonSignalRx_end(unsigned int* report_0, float* report_1,
                                              unsigned int* report_2, float* report_3);

/* Reader threads (the test-mode monitor, the inquiry's) read again at once after a read that
 * failed for now, such as a read wait that ended without a byte. A read that fails with one of
 * ECONNRESET, EPIPE, ENOTCONN (the link closed or reset), EBADF (the descriptor is no longer
 * open), EIO (an I/O error on the line), ENXIO or ENODEV (the device is gone) means that the
 * controller is gone for good: the thread logs one error line, "Controller link is gone", with
 * the errno, and ends. */

/* Device Under Test mode at a Tx power level (above 7 means 7), with a traffic monitor thread.
 * Refused (0, one error line, nothing sent) while the monitor or an inquiry thread still reads,
 * or from the inquiry's callback: two readers on one link would split each other's packets. A
 * monitor that cannot be started makes it return 0, with the controller in test mode all the
 * same. */
HW_TEST_BT_API int HW_TEST_BT_TestMode_enter(unsigned int power_level);
/* Stops and joins the traffic monitor when one was started; always returns 1. The stop also
 * ends a running inquiry at its next event, without waiting for it. */
HW_TEST_BT_API int HW_TEST_BT_TestMode_exit(void);

/* Starts a general inquiry; results reach the callback from a background thread. Refused
 * (0, one error line, nothing sent) for a null callback, while the monitor or an earlier
 * inquiry thread still reads, and when called from the callback itself (its thread has not
 * ended until the callback has returned); an earlier inquiry thread that has ended is joined
 * first. Returns 0 when the thread cannot be started, although the command has been sent. */
HW_TEST_BT_API int HW_TEST_BT_Inquiry(HW_TEST_BT_InquiryCallback callback);

/* LE direct test mode. */
HW_TEST_BT_API int HW_TEST_BT_LE_Tx_start(unsigned char payload_type, unsigned char channel);
HW_TEST_BT_API int HW_TEST_BT_LE_Tx_end(void);
HW_TEST_BT_API int HW_TEST_BT_LE_Rx_start(unsigned char channel);
/* Writes the number of packets received, only on success. */
HW_TEST_BT_API int HW_TEST_BT_LE_Rx_end(unsigned short* packet_count);

/* Extensions: the LE enhanced direct test, on any PHY, with any payload length. Arguments go
 * out as given; the controller judges them. Ended by HW_TEST_BT_LE_Rx_end and
 * HW_TEST_BT_LE_Tx_end. */
/* Receiver test; phy 0x01 LE 1M, 0x02 LE 2M, 0x03 LE Coded; modulation_index 0x00 standard,
 * 0x01 stable. */
HW_TEST_BT_API int HW_TEST_BT_LE_Enhanced_Rx_start(unsigned char channel, unsigned char phy,
                                                   unsigned char modulation_index);
/* Transmitter test of length payload bytes (0..255); phy 0x01 LE 1M, 0x02 LE 2M, 0x03 LE Coded
 * with S=8, 0x04 LE Coded with S=2. */
HW_TEST_BT_API int HW_TEST_BT_LE_Enhanced_Tx_start(unsigned char channel, unsigned char length,
                                                   unsigned char payload, unsigned char phy);

#ifdef __cplusplus
}
#endif

#endif /* BLUETOOTH_HW_TEST_H */
