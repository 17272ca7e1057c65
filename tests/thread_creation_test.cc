// A reader thread that cannot be created is a failure: the operation logs one ERROR line and
// returns 0, and nothing later waits for the thread that does not exist.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "library.h"

namespace {

std::atomic<bool> refuse_threads{false};

using testing_support::LibraryTest;

class ThreadCreation : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    refuse_threads = true;
  }
  void TearDown() override {
    refuse_threads = false;
    LibraryTest::TearDown();
  }
};

TEST_F(ThreadCreation, RefusedMonitorMakesEnterFailAndExitReturnAtOnce) {
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x00});
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00});
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00});
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x00});
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  EXPECT_EQ(
      logcap::errors(),
      std::vector<std::string>{"HW_TEST_BT_TestMode_enter: Create BT_Rx_Thread fails error 11\n"});
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);

  // The link is free for the next operation.
  refuse_threads = false;
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
}

TEST_F(ThreadCreation, RefusedInquiryThreadMakesTheInquiryFail) {
  EXPECT_EQ(HW_TEST_BT_Inquiry(testing_support::inquiry_lines::record), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"BT_Inquiry: Create BT_Inquiry_Thread fails error 11\n"});
  // The command went out; nothing reads its events.
  EXPECT_EQ(testing_support::sent().size(), 1U);
}

}  // namespace

// Stands in for the C library's, refusing while asked to.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*body)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads) return EAGAIN;
  return real(thread, attributes, body, argument);
}
