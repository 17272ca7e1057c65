// HW_TEST_BT_init failing to load the vendor library after an earlier success: the pointer
// variables keep the entry points found before. The vendor library is a copy of the fake in a
// directory of this test's own on the library path (made by the build, as the loader takes
// only directories that exist when the process starts), removed between the two opens.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bluetooth_hw_test.h"
#include "log_capture.h"

namespace {

void* pointer_variable(const char* name) {
  void* library = dlopen("libbluetooth_hw_test.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(library, nullptr);
  if (library == nullptr) return nullptr;
  void* value = *static_cast<void**>(dlsym(library, name));
  dlclose(library);
  return value;
}

TEST(Reload, InitFailingAtTheLoaderKeepsTheEarlierEntryPoints) {
  const std::filesystem::path vendor =
      std::filesystem::path(BTHW_RELOAD_DIR) / "libbluetooth_zel_pure.so";
  std::filesystem::copy_file(BTHW_FAKE_LIBRARY, vendor,
                             std::filesystem::copy_options::overwrite_existing);
  logcap::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  const char* names[] = {"bt_init", "bt_restore", "bt_send_data", "bt_receive_data"};
  void* before[4];
  for (int i = 0; i < 4; ++i) {
    before[i] = pointer_variable(names[i]);
    EXPECT_NE(before[i], nullptr) << names[i];
  }
  HW_TEST_BT_deinit();
  std::filesystem::remove(vendor);

  EXPECT_EQ(HW_TEST_BT_init(), 0);
  const auto errors = logcap::errors();
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].rfind("HW_TEST_BT_init: ", 0), 0U) << errors[0];
  EXPECT_NE(errors[0].find("libbluetooth_zel_pure.so"), std::string::npos) << errors[0];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pointer_variable(names[i]), before[i]) << names[i];
}

}  // namespace
