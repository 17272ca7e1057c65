// Process-wide state of the library: the vendor transport binding, the controller
// descriptor, the reader threads' handles and their stop flag.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "bluetooth_hw_test.h"

namespace bthw::link {

// Handle of the loaded vendor library; null while none is loaded. Atomic, as is the
// descriptor, because a reader that outlived a close (its read did not end when the controller
// was handed back) reads both at its next guard check while a later open writes them.
extern std::atomic<void*> bt_lib_handle;
// Descriptor returned by bt_init; negative means there is none.
extern std::atomic<std::int32_t> bt_fd;
// Stop request for whichever reader thread runs: 0 keep running, 1 stop.
extern std::atomic<std::uint8_t> bt_thread_exit;
// How many times the controller has been closed. A reader reads the link of the count it was
// started at and none after it, so that a read that outlived a close ends there and leaves the
// next open's link alone.
extern std::atomic<std::uint32_t> bt_link_closes;

// A reader thread and what the caller's thread knows of it. Only the caller's thread writes
// handle, started and link; the thread clears reading once it will call the vendor library no
// more, and running as its last statement, once it calls the caller's function no more.
struct ReaderThread {
  const char* name;
  pthread_t handle{};
  bool started = false;    // created and not yet joined
  std::uint32_t link = 0;  // bt_link_closes when it was started
  std::atomic<bool> reading{false};
  std::atomic<bool> running{false};
  // The running thread's own identity, set by the thread itself while it reads, so that a call
  // from inside it (the inquiry's callback) is told from the caller's.
  std::atomic<pthread_t> self{};
};
// The test-mode traffic monitor, BT_Rx_Thread.
extern ReaderThread bt_rx_thread;
// The inquiry's event reader, BT_Inquiry_Thread.
extern ReaderThread bt_inquiry_thread;

inline bool stop_requested() { return bt_thread_exit.load(std::memory_order_relaxed) != 0; }
inline void request_stop(bool stop) {
  bt_thread_exit.store(stop ? 1 : 0, std::memory_order_relaxed);
}

// True while the link the reader was started on has not been closed.
inline bool on_its_link(const ReaderThread& reader) {
  return bt_link_closes.load(std::memory_order_acquire) == reader.link;
}

// Library loaded, then descriptor valid; the first that fails is logged under the label.
bool guards_pass(const char* label);

// The vendor entry points, always with the current descriptor.
inline std::int32_t send(std::span<const std::uint8_t> bytes) {
  return ::bt_send_data(bt_fd, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}
inline std::int32_t receive(std::span<std::uint8_t> buffer) {
  return ::bt_receive_data(bt_fd, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
}

}  // namespace bthw::link
