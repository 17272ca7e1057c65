// Besides the descriptor, an open holds the vendor library: each close must release it, so
// that a thousand opens and closes leave no handle behind. This binary does not link the fake
// transport: the library finds it on the library path, and only the library's handle keeps it
// loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"
#include "fake_transport.h"
#include "log_capture.h"
#include "process.h"

namespace {

bool vendor_library_loaded() {
  void* handle = dlopen("libbluetooth_zel_pure.so", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(Unload, EachCloseReleasesTheVendorLibrary) {
  ASSERT_FALSE(vendor_library_loaded());
  const process::Figures before = process::Figures::now();
  constexpr int kRounds = 1000;
  for (int i = 0; i < kRounds; ++i) {
    logcap::clear();
    ASSERT_EQ(HW_TEST_BT_init(), 1) << "round " << i;
    ASSERT_TRUE(vendor_library_loaded());
    HW_TEST_BT_deinit();
    ASSERT_FALSE(vendor_library_loaded()) << "round " << i;
  }
  const process::Figures after = process::Figures::settled(before);
  // Not more: a thread joined just before the first count may still have been listed in it.
  EXPECT_LE(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_TRUE(logcap::errors().empty());
  std::printf("leak: %d opens and closes, the vendor library unloaded after each: %s\n", kRounds,
              before.compared_with(after).c_str());
}

// A second open while open closes the first: one close then leaves nothing loaded.
TEST(Unload, InitTwiceThenOneCloseReleasesTheVendorLibrary) {
  ASSERT_FALSE(vendor_library_loaded());
  logcap::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  ASSERT_TRUE(vendor_library_loaded());
  HW_TEST_BT_deinit();
  EXPECT_FALSE(vendor_library_loaded());
  EXPECT_TRUE(logcap::errors().empty());
}

// The fake's controls, from the library's loaded copy of it.
const fake::Controls* fake_controls() {
  void* vendor = dlopen("libbluetooth_zel_pure.so", RTLD_NOW | RTLD_NOLOAD);
  if (vendor == nullptr) return nullptr;
  const auto controls =
      reinterpret_cast<const fake::Controls* (*)()>(dlsym(vendor, "fake_controls"));
  dlclose(vendor);
  return controls != nullptr ? controls() : nullptr;
}

// A close under a read that the hand-back does not end keeps the vendor library loaded under
// the reader; an open is refused beside it and loads nothing more. Once the reader has ended,
// the next open joins it and its close unloads the vendor library.
TEST(Unload, ACloseUnderAStrandedReadLeavesTheVendorLibraryUnderIt) {
  ASSERT_FALSE(vendor_library_loaded());
  logcap::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  const fake::Controls* fake = fake_controls();
  ASSERT_NE(fake, nullptr);
  fake->reset();
  fake->set_blocking(true);
  fake->set_restore_wakes_reads(false);
  ASSERT_EQ(HW_TEST_BT_Inquiry([](const char*) {}), 1);
  ASSERT_TRUE(fake->wait_for_blocked_read(std::chrono::seconds(5)));
  HW_TEST_BT_deinit();
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_deinit: BT_Inquiry_Thread is still running!\n"});
  EXPECT_TRUE(vendor_library_loaded());
  EXPECT_EQ(HW_TEST_BT_init(), 0);
  EXPECT_TRUE(vendor_library_loaded());

  fake->release_stranded_reads();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  HW_TEST_BT_deinit();
  EXPECT_FALSE(vendor_library_loaded());
}

}  // namespace
