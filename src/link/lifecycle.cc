// Binding of the vendor transport library and the controller's open and close.
#include <dlfcn.h>
#include <link.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "link/log.h"
#include "link/reader_thread.h"
#include "link/state.h"

// The exported pointer variables. The library is linked with -Bsymbolic, so its own stores to
// and calls through them bind to these definitions whatever else in the process has the same
// names (the vendor's functions themselves, when the vendor library entered the global scope
// first). A caller whose executable reads them directly may hold copies of its own instead: a
// non-PIC or PIE executable that the compiler lets address data directly gets a copy
// relocation, and the dynamic loader then points every other reader at that copy. The library
// cannot bind to such a copy without giving up -Bsymbolic, so it keeps its own variables and,
// after every store, writes the same value to the definition that the dynamic loader gives
// the name when that lies in the executable's writable data: the copy, the one every such
// caller reads. A definition anywhere else (the vendor's function) is never written, nor is
// the library's own looked up that way.
// Only HW_TEST_BT_init writes them, and only once no reader thread of an earlier open still
// reads: every load of them on a reader happens before that reader is seen to have ended
// (an acquire of its record, or its join), so plain pointers serve.
extern "C" {
bt_init_fn bt_init = nullptr;
bt_restore_fn bt_restore = nullptr;
bt_send_data_fn bt_send_data = nullptr;
bt_receive_data_fn bt_receive_data = nullptr;
}

namespace bthw::link {

std::atomic<void*> bt_lib_handle{nullptr};
std::atomic<std::int32_t> bt_fd{-1};
std::atomic<std::uint8_t> bt_thread_exit{0};
std::atomic<std::uint32_t> bt_link_closes{0};
ReaderThread bt_rx_thread{"BT_Rx_Thread"};
ReaderThread bt_inquiry_thread{"BT_Inquiry_Thread"};

namespace {

constexpr const char* kInitLabel = "HW_TEST_BT_init";
constexpr const char* kDeinitLabel = "HW_TEST_BT_deinit";
constexpr const char* kVendorLibrary = "libbluetooth_zel_pure.so";

// A vendor library handle kept open while a reader that outlived a close may still be inside
// the vendor library; closed once no such reader is left. Only the caller's thread uses it.
void* parked_handle = nullptr;
// This library's own handle, held beside a parked one: a reader that outlived a close runs in
// this library's code, which a caller's dlclose must not unmap under it.
void* own_handle = nullptr;

void hold_own_library() {
  if (own_handle != nullptr) return;
  Dl_info own{};
  if (dladdr(&own_handle, &own) != 0 && own.dli_fname != nullptr) {
    own_handle = dlopen(own.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }
  dlerror();  // a lookup that found nothing is no error of the caller's
}

void release_own_library() {
  if (own_handle != nullptr) dlclose(own_handle);
  own_handle = nullptr;
}

// Where the executable keeps its copy of an exported variable, or null when it keeps none.
struct CopySearch {
  std::uintptr_t address;
  bool writable;
};

int find_in_main_program(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto* search = static_cast<CopySearch*>(data);
  bool in_writable = false;
  bool in_relro = false;
  for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    const bool inside =
        search->address >= start && search->address + sizeof(void*) <= start + header.p_memsz;
    if (!inside) continue;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0) in_writable = true;
    if (header.p_type == PT_GNU_RELRO) in_relro = true;
  }
  search->writable = in_writable && !in_relro;
  return 1;  // the first object is the main program
}

template <typename Function>
void publish(void* main_program, Function& own, const char* name) {
  void* found = dlsym(main_program, name);
  if (found == nullptr || found == static_cast<void*>(&own)) return;
  CopySearch search = {reinterpret_cast<std::uintptr_t>(found), false};
  dl_iterate_phdr(find_in_main_program, &search);
  if (search.writable) *static_cast<Function*>(found) = own;
}

// Looked up as the executable sees the names: -Bsymbolic would have a lookup of the library's
// own (RTLD_DEFAULT) find its own definitions first.
void publish_entry_points() {
  void* main_program = dlopen(nullptr, RTLD_LAZY);
  if (main_program == nullptr) return;
  publish(main_program, ::bt_init, "bt_init");
  publish(main_program, ::bt_restore, "bt_restore");
  publish(main_program, ::bt_send_data, "bt_send_data");
  publish(main_program, ::bt_receive_data, "bt_receive_data");
  dlclose(main_program);
  dlerror();  // a lookup that found nothing is no error of the caller's
}

// The first failed lookup's text, kept until all four are made.
using LoaderText = std::array<char, 256>;

template <typename Function>
void lookup(void* handle, Function& target, const char* name, LoaderText& first_error) {
  target = reinterpret_cast<Function>(dlsym(handle, name));
  const char* error = dlerror();
  if (first_error[0] != '\0') return;
  if (error != nullptr) {
    std::snprintf(first_error.data(), first_error.size(), "%s", error);
  } else if (target == nullptr) {
    // Defined with a null value: as unusable as a missing one.
    std::snprintf(first_error.data(), first_error.size(), "%s: symbol %s is null", kVendorLibrary,
                  name);
  }
}

void unload() {
  if (void* handle = bt_lib_handle.exchange(nullptr); handle != nullptr) dlclose(handle);
}

// Closes a parked handle once every reader has finished and been joined.
void release_parked_handle() {
  if (join_finished_readers() && parked_handle != nullptr) {
    dlclose(parked_handle);
    parked_handle = nullptr;
    release_own_library();
  }
}

// Closes the loaded controller as HW_TEST_BT_deinit does, under its label. Returns a reader
// that still reads after the wait, which the caller has been told of, or null.
const ReaderThread* close_controller(const char* label) {
  // A reader thread may be waiting inside the vendor library: its link is marked closed, so
  // that it reads no more once its read returns, it is asked to stop, the controller is handed
  // back (which ends a read in progress with most transports), and it is waited for before the
  // library is closed.
  bt_link_closes.fetch_add(1, std::memory_order_release);
  request_readers_stop();
  const std::int32_t fd = bt_fd;
  const bool open = fd >= 0;
  if (open) {
    ::bt_restore(fd);
  } else {
    BTHW_LOG(kError, "%s: bt driver fd is invalid!\n", label);
  }
  const ReaderThread* still_reading = wait_for_readers();
  if (open) bt_fd = -1;
  if (join_finished_readers()) {
    unload();
    release_parked_handle();
    return nullptr;
  }
  // A reader whose read did not end, one still in the inquiry's callback, or the inquiry
  // thread calling from its callback: the vendor library and this one stay loaded under it
  // until that reader has finished (at the stop requested above, or at its closed link once its
  // read returns) and been joined.
  hold_own_library();
  if (still_reading != nullptr) {
    BTHW_LOG(kError, "%s: %s is still running!\n", label, still_reading->name);
  }
  void* handle = bt_lib_handle.exchange(nullptr);
  if (parked_handle == nullptr) {
    parked_handle = handle;
  } else {
    dlclose(handle);  // the parked reference keeps the same library loaded
  }
  return still_reading;
}

}  // namespace

bool guards_pass(const char* label) {
  if (bt_lib_handle == nullptr) {
    BTHW_LOG(kError, "%s: zel bt library is unloaded!\n", label);
    return false;
  }
  if (bt_fd < 0) {
    BTHW_LOG(kError, "%s: bt driver fd is invalid!\n", label);
    return false;
  }
  return true;
}

}  // namespace bthw::link

using namespace bthw::link;

extern "C" int HW_TEST_BT_init(void) {
  bthw::log::trace_entry(kInitLabel);
  release_parked_handle();
  // Open already: the first controller is closed as HW_TEST_BT_deinit would, so that neither
  // its descriptor nor the library handle is lost.
  const ReaderThread* stranded = nullptr;
  if (bt_lib_handle != nullptr) {
    stranded = close_controller(kInitLabel);
  } else if (!join_finished_readers()) {
    // A reader left by an earlier close may still be inside a read of that link.
    stranded = wait_for_readers();
    release_parked_handle();
    if (stranded != nullptr) {
      BTHW_LOG(kError, "%s: %s is still running!\n", kInitLabel, stranded->name);
    }
  }
  // The next link is not opened while such a reader might yet take its bytes, nor are the
  // entry points it calls through rewritten.
  if (stranded != nullptr) return 0;
  void* handle = dlopen(kVendorLibrary, RTLD_LAZY);
  bt_lib_handle = handle;
  if (handle == nullptr) {
    const char* error = dlerror();
    BTHW_LOG(kError, "%s: %s\n", kInitLabel,
             error != nullptr ? error : "unknown dynamic loader error");
    return 0;
  }
  // Clear any stale error; each lookup's own is taken right after it, as a later lookup that
  // succeeds clears it.
  dlerror();
  LoaderText missing{};
  lookup(handle, ::bt_init, "bt_init", missing);
  lookup(handle, ::bt_restore, "bt_restore", missing);
  lookup(handle, ::bt_send_data, "bt_send_data", missing);
  lookup(handle, ::bt_receive_data, "bt_receive_data", missing);
  publish_entry_points();
  if (missing[0] != '\0') {
    BTHW_LOG(kError, "%s: Can't find function symbols %s\n", kInitLabel, missing.data());
    unload();
    return 0;
  }
  const std::int32_t fd = ::bt_init();
  bt_fd = fd;
  if (fd < 0) {
    unload();
    return 0;
  }
  BTHW_LOG(kDebug, "%s: BT is enabled success\n", kInitLabel);
  return 1;
}

extern "C" void HW_TEST_BT_deinit(void) {
  bthw::log::trace_entry(kDeinitLabel);
  release_parked_handle();
  if (bt_lib_handle == nullptr) {
    BTHW_LOG(kError, "%s: zel bt library is unloaded!\n", kDeinitLabel);
    return;
  }
  close_controller(kDeinitLabel);
}
