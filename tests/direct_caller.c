/* A C caller linked straight to the library, as a tool built with -lbluetooth_hw_test is: after
 * HW_TEST_BT_init it reads the four exported pointer variables directly and must find the
 * vendor's entry points in them, also when its executable holds copies of the variables
 * (copy relocations, as GCC makes them for PIE and non-PIE executables on x86-64). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "bluetooth_hw_test.h"

static int failures;

/* The variable's value, compared as an address with the vendor's function of that name. */
static void expect_entry_point(void* vendor, const char* name, const void* value, size_t size) {
  void* expected = dlsym(vendor, name);
  void* actual = NULL;
  memcpy(&actual, value, size);
  if (expected == NULL || actual != expected) {
    printf("FAIL: %s holds %p, the vendor's entry point is %p\n", name, actual, expected);
    ++failures;
  }
}

static void expect_all(void* vendor) {
  expect_entry_point(vendor, "bt_init", &bt_init, sizeof bt_init);
  expect_entry_point(vendor, "bt_restore", &bt_restore, sizeof bt_restore);
  expect_entry_point(vendor, "bt_send_data", &bt_send_data, sizeof bt_send_data);
  expect_entry_point(vendor, "bt_receive_data", &bt_receive_data, sizeof bt_receive_data);
}

int main(void) {
  if (HW_TEST_BT_init() != 1) {
    printf("FAIL: HW_TEST_BT_init\n");
    return 1;
  }
  void* vendor = dlopen("libbluetooth_zel_pure.so", RTLD_NOW | RTLD_NOLOAD);
  if (vendor == NULL) {
    printf("FAIL: the vendor library is not loaded after HW_TEST_BT_init\n");
    return 1;
  }
  expect_all(vendor);
  /* Read as the library itself calls them: through the variables. */
  if (bt_init != NULL && bt_init() < 0) {
    printf("FAIL: bt_init through the caller's variable\n");
    ++failures;
  }
  HW_TEST_BT_deinit();
  /* The values outlive the close. */
  expect_all(vendor);
  dlclose(vendor);
  if (failures == 0) printf("the four pointer variables hold the vendor's entry points\n");
  return failures == 0 ? 0 : 1;
}
