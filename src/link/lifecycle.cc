// Binding of the vendor transport library and the controller's open and close.
#include <dlfcn.h>

#include "link/log.h"
#include "link/reader_thread.h"
#include "link/state.h"

extern "C" {
bt_init_fn bt_init = nullptr;
bt_restore_fn bt_restore = nullptr;
bt_send_data_fn bt_send_data = nullptr;
bt_receive_data_fn bt_receive_data = nullptr;
}

namespace bthw::link {

void* bt_lib_handle = nullptr;
std::int32_t bt_fd = -1;
std::atomic<std::uint8_t> bt_thread_exit{0};
ReaderThread bt_rx_thread{"BT_Rx_Thread"};
ReaderThread bt_inquiry_thread{"BT_Inquiry_Thread"};

namespace {

using log::Priority;

constexpr const char* kInitLabel = "HW_TEST_BT_init";
constexpr const char* kDeinitLabel = "HW_TEST_BT_deinit";
constexpr const char* kVendorLibrary = "libbluetooth_zel_pure.so";
constexpr const char* kUnloadedMessage = "%s: zel bt library is unloaded!\n";
constexpr const char* kInvalidFdMessage = "%s: bt driver fd is invalid!\n";

template <typename Function>
Function lookup(const char* name) {
  return reinterpret_cast<Function>(dlsym(bt_lib_handle, name));
}

const char* loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

void unload() {
  if (bt_lib_handle != nullptr) {
    dlclose(bt_lib_handle);
    bt_lib_handle = nullptr;
  }
}

}  // namespace

bool guards_pass(const char* label) {
  if (bt_lib_handle == nullptr) {
    log::print(Priority::kError, kUnloadedMessage, label);
    return false;
  }
  if (bt_fd < 0) {
    log::print(Priority::kError, kInvalidFdMessage, label);
    return false;
  }
  return true;
}

}  // namespace bthw::link

using namespace bthw::link;
using bthw::log::Priority;

extern "C" int HW_TEST_BT_init(void) {
  bthw::log::trace_entry(kInitLabel);
  bt_lib_handle = dlopen(kVendorLibrary, RTLD_LAZY);
  if (bt_lib_handle == nullptr) {
    bthw::log::print(Priority::kError, "%s: %s\n", kInitLabel, loader_error());
    return 0;
  }
  // Clear any stale error so that only the lookups' own are seen below.
  dlerror();
  ::bt_init = lookup<bt_init_fn>("bt_init");
  ::bt_restore = lookup<bt_restore_fn>("bt_restore");
  ::bt_send_data = lookup<bt_send_data_fn>("bt_send_data");
  ::bt_receive_data = lookup<bt_receive_data_fn>("bt_receive_data");
  if (const char* missing = dlerror(); missing != nullptr) {
    bthw::log::print(Priority::kError, "%s: Can't find function symbols %s\n", kInitLabel, missing);
    unload();
    return 0;
  }
  bt_fd = ::bt_init();
  if (bt_fd < 0) {
    unload();
    return 0;
  }
  bthw::log::print(Priority::kDebug, "%s: BT is enabled success\n", kInitLabel);
  return 1;
}

extern "C" void HW_TEST_BT_deinit(void) {
  bthw::log::trace_entry(kDeinitLabel);
  if (bt_lib_handle == nullptr) {
    bthw::log::print(Priority::kError, kUnloadedMessage, kDeinitLabel);
    return;
  }
  // A reader thread may be waiting inside the vendor library: it is asked to stop, the
  // controller is handed back (which ends a read in progress), and it is waited for before
  // the library is closed.
  request_readers_stop();
  const bool open = bt_fd >= 0;
  if (open) {
    ::bt_restore(bt_fd);
  } else {
    bthw::log::print(Priority::kError, kInvalidFdMessage, kDeinitLabel);
  }
  join_readers();
  if (open) bt_fd = -1;
  unload();
}
