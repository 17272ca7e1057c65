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
// In an ordinary build the allocation functions are interposed here and forward to glibc's
// allocator. Under AddressSanitizer or ThreadSanitizer, which replace the allocator, the
// sanitizer's allocation hook counts instead; without that hook the test is skipped.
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

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BTHW_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BTHW_SANITIZED_ALLOCATOR 1
#endif

namespace {

// Whether allocations on this thread count now: set for an operation's call and for a thread
// body, cleared while a paused call runs. Plain thread-locals with constant initial values,
// which the allocation functions can read without allocating.
thread_local bool counting = false;
thread_local int paused = 0;

constexpr std::size_t kKeptSizes = 8;
std::atomic<int> allocations{0};
std::array<std::atomic<std::size_t>, kKeptSizes> sizes{};

void note(std::size_t size) {
  if (!counting || paused != 0) return;
  const int index = allocations.fetch_add(1, std::memory_order_relaxed);
  if (index < static_cast<int>(kKeptSizes)) {
    sizes[static_cast<std::size_t>(index)].store(size, std::memory_order_relaxed);
  }
}

void pause() { ++paused; }
void resume() { --paused; }

struct Paused {
  Paused() { pause(); }
  ~Paused() { resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

// The next definition of an interposed libc function: the sanitizer's interceptor where one
// runs, else libc's. Looking it up may allocate; callers look it up while paused.
template <typename Function>
Function next(const char* name, const char* interceptor) {
  void* found = dlsym(RTLD_DEFAULT, interceptor);
  if (found == nullptr) found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

// A thread started while counting, handed from pthread_create to the new thread.
struct Handoff {
  void* (*start)(void*);
  void* argument;
  std::atomic<bool> taken{false};
};

// Thread bodies that have returned, for a test to wait on.
std::mutex bodies_mutex;
std::condition_variable bodies_changed;
int bodies_finished = 0;

int finished_bodies() {
  const std::lock_guard lock(bodies_mutex);
  return bodies_finished;
}

bool wait_for_bodies(int count) {
  std::unique_lock lock(bodies_mutex);
  return bodies_changed.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return bodies_finished >= count; });
}

void* counted_body(void* raw) {
  auto* handoff = static_cast<Handoff*>(raw);
  void* (*start)(void*) = handoff->start;
  void* argument = handoff->argument;
  handoff->taken.store(true, std::memory_order_release);
  handoff->taken.notify_one();
  counting = true;
  void* result = start(argument);
  counting = false;
  {
    const std::lock_guard lock(bodies_mutex);
    ++bodies_finished;
  }
  bodies_changed.notify_all();
  return result;
}

bool sanitizer_hooks_installed();

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  Handoff handoff{start, argument};
  int result = 0;
  const bool counted_thread = counting;
  {
    const Paused paused_here;
    static const Create real = next<Create>("pthread_create", "__interceptor_pthread_create");
    if (!counted_thread) return real(thread, attributes, start, argument);
    result = real(thread, attributes, counted_body, &handoff);
  }
  if (result == 0) handoff.taken.wait(false, std::memory_order_acquire);
  return result;
}

void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  const Paused paused_here;
  static const Open real = next<Open>("dlopen", "__interceptor_dlopen");
  return real(file, mode);
}

int dlclose(void* handle) {
  using Close = int (*)(void*);
  const Paused paused_here;
  static const Close real = next<Close>("dlclose", "__interceptor_dlclose");
  return real(handle);
}

// The platform log: dropped.
__attribute__((visibility("default"))) int __android_log_print(int, const char*, const char*, ...) {
  return 1;
}

}  // extern "C"

#ifndef BTHW_SANITIZED_ALLOCATOR

// glibc's allocator under its own names.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);

void* malloc(std::size_t size) {
  note(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  if (pointer == nullptr || size != 0) note(size);
  return __libc_realloc(pointer, size);
}
void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, total);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void* valloc(std::size_t size) {
  note(size);
  return __libc_valloc(size);
}
void* pvalloc(std::size_t size) {
  note(size);
  return __libc_pvalloc(size);
}
}  // extern "C"

namespace {

void* new_memory(std::size_t size, std::size_t alignment, bool throwing) {
  note(size);
  void* pointer = alignment <= alignof(std::max_align_t) ? __libc_malloc(size == 0 ? 1 : size)
                                                         : __libc_memalign(alignment, size);
  if (pointer == nullptr && throwing) throw std::bad_alloc();
  return pointer;
}

constexpr std::size_t kDefaultAlignment = alignof(std::max_align_t);

}  // namespace

// Every replaceable allocating operator new; the library's operator delete frees with free().
void* operator new(std::size_t size) { return new_memory(size, kDefaultAlignment, true); }
void* operator new[](std::size_t size) { return new_memory(size, kDefaultAlignment, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return new_memory(size, kDefaultAlignment, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return new_memory(size, kDefaultAlignment, false);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return new_memory(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return new_memory(size, static_cast<std::size_t>(alignment), true);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_memory(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_memory(size, static_cast<std::size_t>(alignment), false);
}

namespace {
bool sanitizer_hooks_installed() { return true; }
}  // namespace

#else  // BTHW_SANITIZED_ALLOCATOR

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

void on_malloc(const volatile void*, std::size_t size) { note(size); }
void on_free(const volatile void*) {}

bool sanitizer_hooks_installed() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

}  // namespace

#endif  // BTHW_SANITIZED_ALLOCATOR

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
  static void SetUpTestSuite() { fake::set_entry_hooks(pause, resume); }
  static void TearDownTestSuite() { fake::set_entry_hooks(nullptr, nullptr); }

  void SetUp() override {
    if (!sanitizer_hooks_installed()) {
      GTEST_SKIP() << "the sanitizer in this build replaces the allocator and offers no "
                      "allocation hook, so allocations cannot be counted";
    }
    fake::reset();
    allocations.store(0, std::memory_order_relaxed);
  }

  void TearDown() override {
    HW_TEST_BT_deinit();
    fake::reset();
  }

  // Runs the operation with counting on; allocations adds up until forget().
  static int counted(const std::function<int()>& operation) {
    counting = true;
    const int result = operation();
    counting = false;
    return result;
  }

  static void forget() { allocations.store(0, std::memory_order_relaxed); }

  static std::string allocation_sizes() {
    std::string text;
    const int n = std::min(allocations.load(), static_cast<int>(kKeptSizes));
    for (int i = 0; i < n; ++i) {
      text += " " + std::to_string(sizes[static_cast<std::size_t>(i)].load());
    }
    return text;
  }
};

TEST_P(ZeroHeap, OperationAllocatesNothing) {
  const Case& c = GetParam();
  if (c.arrange) c.arrange();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(counted(c.operation), c.expected);
  EXPECT_EQ(allocations.load(), 0) << c.name << " allocated; sizes:" << allocation_sizes();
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
  EXPECT_EQ(allocations.load(), 1);
  EXPECT_EQ(sizes[0].load(), 24U);
  forget();

  open_controller();
  fake::set_entry_hooks(nullptr, nullptr);
  push_complete(0x03, 0x0c);
  EXPECT_EQ(counted(HW_TEST_BT_reset), 1);
  EXPECT_GT(allocations.load(), 0) << "the fake records each call in a vector";
  forget();

  fake::set_entry_hooks(pause, resume);
  push_complete(0x03, 0x0c);
  EXPECT_EQ(counted(HW_TEST_BT_reset), 1);
  EXPECT_EQ(allocations.load(), 0);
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
  const int bodies = finished_bodies();
  EXPECT_EQ(counted([] { return HW_TEST_BT_TestMode_enter(5); }), 1);

  push({0x04, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00});        // event
  push({0x04, 0x0e, 0x00});                                      // event without parameters
  push({0x02, 0x01, 0x20, 0x04, 0x00, 0xaa, 0xbb, 0xcc, 0xdd});  // ACL data
  push({0x03, 0x01, 0x00, 0x02, 0x11, 0x22});                    // SCO data
  ASSERT_TRUE(fake::wait_for_blocked_read());
  // The monitor's reads now fail until it sees the stop flag.
  fake::close();
  EXPECT_EQ(counted(HW_TEST_BT_TestMode_exit), 1);
  EXPECT_EQ(finished_bodies(), bodies + 1);
  EXPECT_EQ(allocations.load(), 0) << "sizes:" << allocation_sizes();
}

// The inquiry's lines, taken by the caller: no part of the library.
std::array<char, 32> first_line{};
int lines_received = 0;

void record_line(const char* line) {
  const Paused paused_here;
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
  const int bodies = finished_bodies();
  EXPECT_EQ(counted([] { return HW_TEST_BT_Inquiry(record_line); }), 1);
  ASSERT_TRUE(wait_for_bodies(bodies + 1));
  EXPECT_EQ(lines_received, 2);
  EXPECT_STREQ(first_line.data(), "    ab:cd:ef:12:34:56\n");
  EXPECT_EQ(allocations.load(), 0) << "sizes:" << allocation_sizes();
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
