// HW_TEST_BT_init when the vendor library cannot be used: built against vendor libraries that
// each lack one of the four names (LOADER_MISSING_ENTRY), and once with no vendor library to
// be found at all. A missing name that a later lookup's success would hide from one loader
// error check is caught all the same: init fails, the library is closed, and nothing calls
// the missing function. Built once more for each missing name with the vendor library not
// linked but found on the library path (LOADER_VENDOR_ON_PATH), so that only the library's own
// handle holds it: the failed init leaves it unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "bluetooth_hw_test.h"
#include "log_capture.h"
#if defined(LOADER_MISSING_ENTRY) && !defined(LOADER_VENDOR_ON_PATH)
#define LOADER_VENDOR_LINKED
#include "fake_transport.h"
#endif

namespace {

#ifndef LOADER_VENDOR_LINKED
bool vendor_library_loaded() {
  void* handle = dlopen("libbluetooth_zel_pure.so", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}
#endif

TEST(Loader, InitFailsWithTheLoaderErrorAndLaterOperationsFindNothingLoaded) {
#ifdef LOADER_VENDOR_LINKED
  fake::reset();
#endif
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_init(), 0);
  const auto errors = logcap::errors();
  ASSERT_EQ(errors.size(), 1U);
#ifdef LOADER_MISSING_ENTRY
  const std::string prefix = "HW_TEST_BT_init: Can't find function symbols ";
  EXPECT_EQ(errors[0].rfind(prefix, 0), 0U) << errors[0];
  EXPECT_NE(errors[0].find(LOADER_MISSING_ENTRY), std::string::npos) << errors[0];
#else
  const std::string prefix = "HW_TEST_BT_init: ";
  EXPECT_EQ(errors[0].rfind(prefix, 0), 0U) << errors[0];
  EXPECT_NE(errors[0].find("libbluetooth_zel_pure.so"), std::string::npos) << errors[0];
#endif
  EXPECT_EQ(errors[0].back(), '\n');
#ifdef LOADER_VENDOR_LINKED
  EXPECT_TRUE(fake::calls().empty()) << "bt_init must not be called";
#endif
#ifndef LOADER_VENDOR_LINKED
  EXPECT_FALSE(vendor_library_loaded()) << "the vendor library was left open";
#endif

  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_LE_Rx_start(0), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_LE_Rx_start: zel bt library is unloaded!\n"});
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_reset: zel bt library is unloaded!\n"});
  logcap::clear();
  HW_TEST_BT_deinit();
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_deinit: zel bt library is unloaded!\n"});
#ifdef LOADER_VENDOR_LINKED
  EXPECT_TRUE(fake::calls().empty()) << "nothing may reach the vendor library";
#endif
}

}  // namespace
