#include "library.h"

#include <dlfcn.h>

#include <cstdio>

namespace testing_support {

std::vector<logcap::Line> dump_lines(const std::string& label, const std::string& direction,
                                     const Bytes& bytes) {
  std::vector<logcap::Line> lines = {
      {logcap::kDebug, "BT_HW_TEST ", label + ": " + direction + ":\n"}};
  for (const std::uint8_t b : bytes) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", b);
    lines.push_back({logcap::kDebug, "BT_HW_TEST ", label + ": " + text + "\n"});
  }
  return lines;
}

bool is_entry_trace(const logcap::Line& line, const std::string& label) {
  const std::string prefix = label + " #";
  if (line.priority != logcap::kWarn || line.tag != "BT_HW_TEST ") return false;
  if (line.text.rfind(prefix, 0) != 0 || line.text.size() == prefix.size()) return false;
  for (std::size_t i = prefix.size(); i < line.text.size(); ++i) {
    if (line.text[i] < '0' || line.text[i] > '9') return false;
  }
  return true;
}

void* exported_variable(const char* name) {
  void* library = dlopen("libbluetooth_hw_test.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(library, nullptr);
  if (library == nullptr) return nullptr;
  void* address = dlsym(library, name);
  dlclose(library);
  return address;
}

std::vector<Bytes> sent() {
  std::vector<Bytes> out;
  for (const fake::Call& call : fake::calls()) {
    if (call.entry == fake::Entry::kSend) out.push_back(call.bytes);
  }
  return out;
}

void LibraryTest::SetUp() {
  fake::reset();
  logcap::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  forget();
}

void LibraryTest::TearDown() {
  HW_TEST_BT_deinit();
  fake::reset();
}

void LibraryTest::forget() {
  logcap::clear();
  fake::reset();
}

}  // namespace testing_support
