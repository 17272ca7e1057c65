// A vendor transport library that other code loaded globally before this library defines
// functions named like the library's exported pointer variables. The library's own stores to
// and calls through those variables must still bind inside the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "bluetooth_hw_test.h"
#include "fake_transport.h"
#include "log_capture.h"

namespace {

template <typename Function>
Function symbol(void* library, const char* name) {
  return reinterpret_cast<Function>(dlsym(library, name));
}

TEST(LoadOrder, InitAndAnExchangeWorkWithTheVendorLibraryLoadedGloballyFirst) {
  // The fake is linked into this binary, so it is already in the global scope.
  void* vendor = dlopen("libbluetooth_zel_pure.so", RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
  ASSERT_NE(vendor, nullptr);
  void* library = dlopen(BTHW_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr) << dlerror();

  fake::reset();
  logcap::clear();
  ASSERT_EQ(symbol<int (*)()>(library, "HW_TEST_BT_init")(), 1);
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  EXPECT_EQ(symbol<int (*)()>(library, "HW_TEST_BT_reset")(), 1);
  EXPECT_TRUE(logcap::errors().empty());

  // The pointer variables hold the vendor's functions, and the vendor's functions are intact.
  EXPECT_EQ(*static_cast<void**>(dlsym(library, "bt_send_data")), dlsym(vendor, "bt_send_data"));
  symbol<void (*)()>(library, "HW_TEST_BT_deinit")();
  EXPECT_EQ(fake::calls().back().entry, fake::Entry::kRestore);
  dlclose(library);
  dlclose(vendor);
}

}  // namespace
