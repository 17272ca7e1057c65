// No operation of the library takes memory from the heap: every buffer is on a stack.
//
// What is counted: each call of malloc, calloc, realloc, reallocarray, aligned_alloc,
// posix_memalign, memalign, valloc, pvalloc and of every replaceable operator new, made on the
// thread that calls an operation while that call runs, and on a thread the operation starts
// from the first instruction of the thread body to its return. Calls the library makes into
// libc and libstdc++ count as the library's, whatever allocates inside them, with these
// exceptions, during which counting pauses:
// - the vendor transport (the scripted fake allocates as it records), bracketed by its hooks;
// - the platform log (this binary's own __android_log_print) and the caller's inquiry callback;
// - pthread_create: libc's own bookkeeping for a new thread (its stack, its TLS vector); the
//   new thread's body is counted again, libc's start-up and exit around the body are not;
// - dlopen and dlclose, the dynamic loader's bookkeeping for HW_TEST_BT_init and _deinit.
// Not counted: frees, and whatever other threads do (the test's own).
//
// In an ordinary build the allocation functions are interposed and forward to glibc's
// allocator. Under AddressSanitizer or ThreadSanitizer, which replace the allocator, the
// sanitizer's allocation hook counts instead; without that hook the test is skipped.
//
// The counting is tests/support/heap_count.cc. This binary keeps its own platform log, one that
// drops every line: the shared capturing sink would allocate on the counted threads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "bluetooth_hw_test.h"
#include "fake_transport.h"
#include "heap_count.h"

extern "C" {

// The platform log: dropped.
__attribute__((visibility("default"))) int __android_log_print(int, const char*, const char*, ...) {
  return 1;
}

}  // extern "C"

namespace {

// What a case does before its counted call, the call, and the result it must give.
struct Case {
  const char* name;
  std::function<void()> arrange;
  std::function<int()> operation;
  int expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

using Bytes = std::initializer_list<std::uint8_t>;

void push(Bytes bytes) { fake::push(bytes); }

// Command Complete answering the command with this opcode, with success.
void push_complete(std::uint8_t low, std::uint8_t high) {
  push({0x04, 0x0e, 0x04, 0x01, low, high, 0x00});
}

void push_connection_complete() {
  push({0x04, 0x03, 0x0b, 0x00, 0x01, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00});
}

void open_controller() { ASSERT_EQ(HW_TEST_BT_init(), 1); }

class ZeroHeap : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { fake::set_entry_hooks(heap_count::pause, heap_count::resume); }
  static void TearDownTestSuite() { fake::set_entry_hooks(nullptr, nullptr); }

  void SetUp() override {
    if (!heap_count::available()) {
      GTEST_SKIP() << "the sanitizer in this build replaces the allocator and offers no "
                      "allocation hook, so allocations cannot be counted";
    }
    fake::reset();
    heap_count::forget();
  }

  void TearDown() override {
    HW_TEST_BT_deinit();
    fake::reset();
  }

  // Runs the operation with counting on; allocations adds up until forget().
  static int counted(const std::function<int()>& operation) {
    heap_count::set_counting(true);
    const int result = operation();
    heap_count::set_counting(false);
    return result;
  }

  static void forget() { heap_count::forget(); }
};

TEST_P(ZeroHeap, OperationAllocatesNothing) {
  const Case& c = GetParam();
  if (c.arrange) c.arrange();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(counted(c.operation), c.expected);
  EXPECT_EQ(heap_count::allocations(), 0) << c.name << " allocated; sizes:" << heap_count::sizes();
}

// The counting itself: an allocation inside the counted call is seen, and so is the fake's
// own until its entry points are bracketed.
TEST_F(ZeroHeap, CountsTheCallsAllocationsButNotTheTransports) {
  EXPECT_EQ(counted([] {
              void* volatile pointer = std::malloc(24);
              std::free(pointer);
              return 1;
            }),
            1);
  EXPECT_EQ(heap_count::allocations(), 1);
  EXPECT_EQ(heap_count::size(0), 24U);
  forget();

  open_controller();
  fake::set_entry_hooks(nullptr, nullptr);
  push_complete(0x03, 0x0c);
  EXPECT_EQ(counted(HW_TEST_BT_reset), 1);
  EXPECT_GT(heap_count::allocations(), 0) << "the fake records each call in a vector";
  forget();

  fake::set_entry_hooks(heap_count::pause, heap_count::resume);
  push_complete(0x03, 0x0c);
  EXPECT_EQ(counted(HW_TEST_BT_reset), 1);
  EXPECT_EQ(heap_count::allocations(), 0);
}

// The chain on the calling thread, the monitor's body over each kind of packet, and exit
// stopping and joining it.
TEST_F(ZeroHeap, TestModeAndItsMonitorAllocateNothing) {
  open_controller();
  fake::set_blocking(true);
  push_complete(0x79, 0xfc);
  push_complete(0x03, 0x18);
  push_complete(0x1a, 0x0c);
  push_complete(0x05, 0x0c);
  const int bodies = heap_count::finished_bodies();
  EXPECT_EQ(counted([] { return HW_TEST_BT_TestMode_enter(5); }), 1);

  push({0x04, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00});        // event
  push({0x04, 0x0e, 0x00});                                      // event without parameters
  push({0x02, 0x01, 0x20, 0x04, 0x00, 0xaa, 0xbb, 0xcc, 0xdd});  // ACL data
  push({0x03, 0x01, 0x00, 0x02, 0x11, 0x22});                    // SCO data
  ASSERT_TRUE(fake::wait_for_blocked_read());
  // The monitor's reads now fail until it sees the stop flag.
  fake::close();
  EXPECT_EQ(counted(HW_TEST_BT_TestMode_exit), 1);
  EXPECT_EQ(heap_count::finished_bodies(), bodies + 1);
  EXPECT_EQ(heap_count::allocations(), 0) << "sizes:" << heap_count::sizes();
}

// The inquiry's lines, taken by the caller: no part of the library.
std::array<char, 32> first_line{};
int lines_received = 0;

void record_line(const char* line) {
  const heap_count::Paused paused_here;
  if (lines_received++ == 0) std::strncpy(first_line.data(), line, first_line.size() - 1);
}

// The command on the calling thread, then the inquiry thread's body from the Command Status to
// the completion line.
TEST_F(ZeroHeap, InquiryAndItsThreadAllocateNothing) {
  open_controller();
  fake::set_blocking(true);
  lines_received = 0;
  push({0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04});  // Command Status
  push({0x04, 0x02, 0x0f, 0x01, 0x56, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x01, 0x00, 0x00, 0x0c, 0x02,
        0x5a, 0x3c, 0x4b});                          // Inquiry Result
  push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});  // another event, passed over
  push({0x04, 0x01, 0x01, 0x00});                    // Inquiry Complete
  const int bodies = heap_count::finished_bodies();
  EXPECT_EQ(counted([] { return HW_TEST_BT_Inquiry(record_line); }), 1);
  ASSERT_TRUE(heap_count::wait_for_bodies(bodies + 1));
  EXPECT_EQ(lines_received, 2);
  EXPECT_STREQ(first_line.data(), "    ab:cd:ef:12:34:56\n");
  EXPECT_EQ(heap_count::allocations(), 0) << "sizes:" << heap_count::sizes();
}

unsigned int report_0, report_2;
float report_1, report_3;
unsigned short packet_count;

void open_and_push(Bytes reply) {
  open_controller();
  push(reply);
}

const Case kCases[] = {
    {"init", nullptr, HW_TEST_BT_init, 1},
    {"deinit", open_controller,
     [] {
       HW_TEST_BT_deinit();
       return 1;
     },
     1},
    {"reset",
     [] {
       open_and_push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
     },
     HW_TEST_BT_reset, 1},
    {"reset_unexpected_event",
     [] {
       open_and_push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x01});
     },
     HW_TEST_BT_reset, 0},
    {"reset_receive_fails",
     [] {
       open_controller();
       fake::push_failure(EIO);
     },
     HW_TEST_BT_reset, 0},
    {"reset_unloaded", nullptr, HW_TEST_BT_reset, 0},
    {"tx_only_start",
     [] {
       open_controller();
       push_connection_complete();
       push_complete(0x0d, 0xfc);
     },
     [] { return HW_TEST_BT_TxOnlyTest_start(0x04, 0x05, 0x06, 0x07, 300); }, 1},
    {"tx_only_start_type_10",
     [] {
       open_and_push({0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x00});
     },
     [] { return HW_TEST_BT_TxOnlyTest_start(0x0a, 0, 0, 0, 0); }, 1},
    {"tx_only_end", open_controller, HW_TEST_BT_TxOnlyTest_end, 1},
    {"non_signal_rx_start",
     [] {
       open_controller();
       push_connection_complete();
       push_complete(0x0d, 0xfc);
     },
     [] { return HW_TEST_BT_NonSignalRx_start(1, 2, 3, 0x01020304); }, 1},
    {"non_signal_rx_end",
     [] {
       open_and_push({0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 0xe8, 0x03, 0x00, 0x00, 0xa0,
                      0x25, 0x26, 0x00, 0x03, 0x00, 0x00, 0x00, 0x48, 0xe8, 0x01, 0x00});
     },
     [] { return HW_TEST_BT_NonSignalRx_end(&report_0, &report_1, &report_2, &report_3); }, 1},
    {"le_tx_start",
     [] {
       open_and_push({0x04, 0x0e, 0x04, 0x01, 0x1e, 0x20, 0x00});
     },
     [] { return HW_TEST_BT_LE_Tx_start(0x01, 19); }, 1},
    {"le_tx_end",
     [] {
       open_and_push({0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x00, 0x00});
     },
     HW_TEST_BT_LE_Tx_end, 1},
    {"le_rx_start",
     [] {
       open_and_push({0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x00});
     },
     [] { return HW_TEST_BT_LE_Rx_start(19); }, 1},
    {"le_enhanced_rx_start",
     [] {
       open_and_push({0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x00});
     },
     [] { return HW_TEST_BT_LE_Enhanced_Rx_start(19, 0x02, 0x01); }, 1},
    {"le_enhanced_tx_start",
     [] {
       open_and_push({0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x00});
     },
     [] { return HW_TEST_BT_LE_Enhanced_Tx_start(19, 255, 0x02, 0x03); }, 1},
    {"le_enhanced_tx_start_refused",
     [] {
       open_and_push({0x04, 0x0f, 0x04, 0x01, 0x01, 0x34, 0x20});
     },
     [] { return HW_TEST_BT_LE_Enhanced_Tx_start(19, 37, 0x00, 0x04); }, 0},
    {"le_rx_end",
     [] {
       open_and_push({0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x34, 0x12});
     },
     [] { return HW_TEST_BT_LE_Rx_end(&packet_count); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Operations, ZeroHeap, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
