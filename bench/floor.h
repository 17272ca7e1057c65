// The floor: the transport and log calls of each operation's successful run, made directly,
// with nothing of the library around them: the same formats and arguments to the log, the
// same lengths to the same transport entry points.
//
// It is built as a shared object with the library's flags, so that its calls reach the log
// and the transport the way the library's do: through the PLT into the binary's
// __android_log_print, through pointers taken with dlsym into the vendor library.
#pragma once

#define BTHW_FLOOR_API __attribute__((visibility("default")))

namespace bench::floor {

// Arguments that both the library's and the floor's operations pass.
inline constexpr unsigned char kLeChannel = 19;
inline constexpr unsigned char kTxTestType = 0x04;  // acknowledged with a Connection Complete
inline constexpr unsigned char kTxByte7 = 0x05;
inline constexpr unsigned char kTxByte8 = 0x06;
inline constexpr unsigned char kTxByte12 = 0x07;
inline constexpr unsigned int kTxBytes13To14 = 300;

// Takes the entry points from the vendor library that the process has loaded.
BTHW_FLOOR_API bool bind_transport();

// One successful run of each operation's calls; false when a reply was not the expected one.
BTHW_FLOOR_API bool reset();
BTHW_FLOOR_API bool le_rx_start();
BTHW_FLOOR_API bool le_rx_end();
BTHW_FLOOR_API bool tx_only_start();
BTHW_FLOOR_API bool non_signal_rx_end();

}  // namespace bench::floor
