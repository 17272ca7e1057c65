// Repeated work leaves nothing behind: a thousand opens and closes of the controller, a third
// of them closed under a waiting monitor and a third under a waiting inquiry thread, and a
// thousand inquiries one after the other, each started the moment the last completed. Threads
// and descriptors are counted before and after; a thread that ended but was never joined keeps
// its stack mapped, so hundreds of them would show among the mappings. Heap leaks are
// LeakSanitizer's, in the address-sanitized run.
#include <cstdio>

#include "library.h"
#include "process.h"

namespace {

using testing_support::LibraryTest;
namespace inquiry_lines = testing_support::inquiry_lines;

constexpr int kRounds = 1000;
// Far fewer than the two mappings (stack and guard page) of each of hundreds of threads left
// unjoined; a sanitizer's runtime adds a few score of its own.
constexpr std::size_t kMappingGrowthLimit = 500;

void expect_nothing_left(const process::Figures& before, const process::Figures& after) {
  // Not more: a thread joined just before the first count may still have been listed in it.
  EXPECT_LE(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_LT(after.mappings, before.mappings + kMappingGrowthLimit);
}

using Leaks = LibraryTest;

TEST_F(Leaks, AThousandOpensAndClosesLeaveNoThreadBehind) {
  process::Figures before{};
  int with_reader = 0;
  for (int i = 0; i < kRounds; ++i) {
    // After a round of each kind, so that what the first ones set up for good (such as the
    // allocator's arena for reader threads) is not counted.
    if (i == 3) before = process::Figures::now();
    if (i % 3 == 1) testing_support::enter_test_mode();
    if (i % 3 == 2) testing_support::start_inquiry();
    if (i % 3 != 0) {
      ASSERT_TRUE(fake::wait_for_blocked_read()) << "round " << i;
      ++with_reader;
    }
    HW_TEST_BT_deinit();
    fake::reset();
    logcap::clear();
    ASSERT_EQ(HW_TEST_BT_init(), 1) << "round " << i;
  }
  const process::Figures after = process::Figures::settled(before);
  expect_nothing_left(before, after);
  std::printf("leak: %d opens and closes, %d of them under a reader: %s\n", kRounds, with_reader,
              before.compared_with(after).c_str());
}

// Each finished inquiry thread is joined when the next starts, the last one when the
// controller is closed; the figures are taken with the controller closed.
TEST_F(Leaks, AThousandInquiriesLeaveNoThreadBehind) {
  auto inquire = [](int i) {
    inquiry_lines::clear();
    logcap::clear();
    fake::push({0x04, 0x01, 0x01, 0x00});  // Inquiry Complete
    ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1) << "inquiry " << i;
    ASSERT_TRUE(inquiry_lines::wait_for(1)) << "inquiry " << i;
  };
  inquire(-1);  // what the first inquiry sets up for good is not counted
  HW_TEST_BT_deinit();
  const process::Figures before = process::Figures::now();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  forget();
  for (int i = 0; i < kRounds; ++i) inquire(i);
  EXPECT_EQ(testing_support::sent().size(), static_cast<std::size_t>(kRounds));
  HW_TEST_BT_deinit();
  const process::Figures after = process::Figures::settled(before);
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  expect_nothing_left(before, after);
  std::printf("leak: %d inquiries: %s\n", kRounds, before.compared_with(after).c_str());
}

}  // namespace
