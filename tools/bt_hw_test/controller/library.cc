// Run-time loading of the library and what it needs, as a calling tool does it.
#include "controller/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bthw::tool {

namespace {

constexpr const char* kLogLibrary = "liblog.so";
constexpr const char* kVendorSoname = "libbluetooth_zel_pure.so";

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

// dlopen by bare name through this program's own search path (LD_LIBRARY_PATH, its RUNPATH, the
// system's), as the loader would search it for a call from here. A sanitizer's dlopen wrapper
// would otherwise stand as the caller, and the loader would search the wrapper's path instead.
void* open_by_name(const std::string& name, int flags) {
  if (name.find('/') != std::string::npos) return dlopen(name.c_str(), flags);
  void* program = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size{};
  if (program != nullptr && dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    *info = size;
    if (dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + name;
        if (access(path.c_str(), F_OK) == 0) return dlopen(path.c_str(), flags);
      }
    }
  }
  return dlopen(name.c_str(), flags);
}

template <typename Function>
void take(void* library, const char* name, Function& slot, Api& api) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  if (slot == nullptr) api.absent.emplace_back(name);
}

}  // namespace

bool load(const LoadOptions& options, Api& api, std::string& error) {
  // The library needs liblog.so; loaded here from this tool's search path, it also serves the
  // library installed where its own search path would not find the log library.
  open_by_name(kLogLibrary, RTLD_NOW | RTLD_GLOBAL);
  void* vendor = open_by_name(options.vendor, RTLD_NOW | RTLD_GLOBAL);
  if (vendor == nullptr) {
    error = "cannot load the vendor transport " + options.vendor + ": " + loader_error();
    return false;
  }
  // The library opens the transport by its bare name, which matches a loaded object by soname.
  void* by_name = dlopen(kVendorSoname, RTLD_NOW | RTLD_NOLOAD);
  if (by_name != vendor) {
    error = options.vendor + " is not known to the loader as " + kVendorSoname +
            " (its soname differs), so the library would not use it";
    return false;
  }
  dlclose(by_name);
  // The tool's own exchanges use them only while the library has the controller closed.
  api.transport.init = reinterpret_cast<bt_init_fn>(dlsym(vendor, "bt_init"));
  api.transport.restore = reinterpret_cast<bt_restore_fn>(dlsym(vendor, "bt_restore"));
  api.transport.send = reinterpret_cast<bt_send_data_fn>(dlsym(vendor, "bt_send_data"));
  api.transport.receive = reinterpret_cast<bt_receive_data_fn>(dlsym(vendor, "bt_receive_data"));
  if (api.transport.send == nullptr || api.transport.receive == nullptr) {
    api.transport.init = nullptr;
  }
  void* library = open_by_name(options.library, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    error = "cannot load " + options.library + ": " + loader_error();
    return false;
  }
  char origin[4096] = {};
  api.library_path = options.library;
  if (dlinfo(library, RTLD_DI_ORIGIN, origin) == 0) {
    const auto slash = options.library.rfind('/');
    api.library_path =
        std::string(origin) + "/" +
        (slash == std::string::npos ? options.library : options.library.substr(slash + 1));
  }
  take(library, "HW_TEST_BT_init", api.init, api);
  take(library, "HW_TEST_BT_deinit", api.deinit, api);
  take(library, "HW_TEST_BT_reset", api.reset, api);
  take(library, "HW_TEST_BT_TxOnlyTest_start", api.tx_only_start, api);
  take(library, "HW_TEST_BT_TxOnlyTest_end", api.tx_only_end, api);
  take(library, "HW_TEST_BT_NonSignalRx_start", api.nonsignal_rx_start, api);
  take(library, "HW_TEST_BT_NonSignalRx_end", api.nonsignal_rx_end, api);
  take(library, "HW_TEST_BT_TestMode_enter", api.test_mode_enter, api);
  take(library, "HW_TEST_BT_TestMode_exit", api.test_mode_exit, api);
  take(library, "HW_TEST_BT_Inquiry", api.inquiry, api);
  take(library, "HW_TEST_BT_LE_Tx_start", api.le_tx_start, api);
  take(library, "HW_TEST_BT_LE_Tx_end", api.le_tx_end, api);
  take(library, "HW_TEST_BT_LE_Rx_start", api.le_rx_start, api);
  take(library, "HW_TEST_BT_LE_Rx_end", api.le_rx_end, api);
  take(library, "HW_TEST_BT_LE_Enhanced_Rx_start", api.le_enhanced_rx_start, api);
  take(library, "HW_TEST_BT_LE_Enhanced_Tx_start", api.le_enhanced_tx_start, api);
  return true;
}

std::string Api::lacking(std::initializer_list<const char*> names) const {
  std::string missing;
  for (const char* name : names) {
    if (std::find(absent.begin(), absent.end(), name) == absent.end()) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  return missing.empty() ? missing : "the library lacks " + missing;
}

}  // namespace bthw::tool
