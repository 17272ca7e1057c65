/*
 * Builds the log lines a test expects, filters the captured log and the fake transport's calls
 * down to what one check needs, and brackets each test with opening and closing the controller.
 * Expected and logged lines share the logcap::Line type, so a test can compare whole vectors.
 * Replies are scripted before the call that reads them, and a reader must reach its end point
 * before the controller is closed.
 */
#include "library.h"

#include <dlfcn.h>

#include <cstdio>

namespace testing_support {

std::vector<logcap::Line> dump_lines(const std::string& label, const std::string& direction,
                                     const Bytes& bytes) {
  std::vector<logcap::Line> lines = {
      {logcap::kDebug, "BT_HW_TEST ", label + ": " + direction + ":\n"}};
  // Each byte gets a line of its own: 04 0e read under label L gives "L: read:", "L: 04" and "L:
  // 0e".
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
  // The size check turns away a bare "label #"; "label #12" passes, while a trailing newline fails
  // the digit test below.
  if (line.text.rfind(prefix, 0) != 0 || line.text.size() == prefix.size()) return false;
  for (std::size_t i = prefix.size(); i < line.text.size(); ++i) {
    if (line.text[i] < '0' || line.text[i] > '9') return false;
  }
  return true;
}

void* exported_variable(const char* name) {
  // RTLD_NOLOAD returns a handle only if the library is already loaded, so the lookup sees the
  // running copy's variable. The dlclose below gives back just the reference taken here.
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

std::vector<logcap::Line> lines_of(const std::string& label) {
  std::vector<logcap::Line> out;
  for (const logcap::Line& line : logcap::lines()) {
    // Matching the separator as well keeps a label from picking up the lines of a longer one that
    // begins with it.
    if (line.text.rfind(label + ": ", 0) == 0 || line.text.rfind(label + " #", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<logcap::Line> lines_after_trace(const std::string& label) {
  std::vector<logcap::Line> lines = lines_of(label);
  EXPECT_FALSE(lines.empty()) << label << " logged nothing";
  if (lines.empty()) return lines;
  EXPECT_TRUE(is_entry_trace(lines[0], label));
  return {lines.begin() + 1, lines.end()};
}

std::vector<logcap::Line> concat(const std::vector<std::vector<logcap::Line>>& pieces) {
  std::vector<logcap::Line> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::vector<logcap::Line> packet_lines(const std::string& label, const std::string& received,
                                       const Bytes& packet) {
  return concat({{debug_line(label, received)}, dump_lines(label, "read", packet)});
}

Bytes with_payload(Bytes head, std::size_t length, std::uint8_t first) {
  // Values wrap after 0xff: from 0xa0, 16 bytes end at 0xaf, and from 0x02, 507 bytes pass through
  // 0x00 again.
  for (std::size_t i = 0; i < length; ++i) head.push_back(static_cast<std::uint8_t>(first + i));
  return head;
}

std::vector<std::uint32_t> reads_after(std::size_t skipped) {
  std::vector<std::uint32_t> out;
  const auto traffic = fake::traffic();
  // The skipped count covers sends and receives alike; one beyond the end of the traffic gives an
  // empty result.
  for (std::size_t i = skipped; i < traffic.size(); ++i) {
    if (traffic[i].first == fake::Entry::kReceive) out.push_back(traffic[i].second);
  }
  return out;
}

logcap::Line debug_line(const std::string& label, const std::string& text) {
  return {logcap::kDebug, "BT_HW_TEST ", label + ": " + text};
}

logcap::Line error_line(const std::string& label, const std::string& text) {
  return {logcap::kError, "BT_HW_TEST ", label + ": " + text};
}

void close_after(ReaderEnd end) {
  // Closing ends the reader, so the wait comes first; otherwise part of the script could go
  // unread.
  if (end == ReaderEnd::kWaiting) {
    EXPECT_TRUE(fake::wait_for_blocked_read()) << "the reader does not wait for more";
  } else {
    EXPECT_TRUE(fake::wait_until_drained()) << "the reader left bytes unread";
  }
  HW_TEST_BT_deinit();
}

void push_entry_replies() {
  // The opcode stands low byte first in the fifth and sixth bytes, here 0xfc79, and the closing
  // 0x00 is the success status.
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x00});
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00});
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00});
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x00});
}

void enter_test_mode() {
  push_entry_replies();
  fake::set_blocking(true);
  ASSERT_EQ(HW_TEST_BT_TestMode_enter(3), 1);
}

void start_inquiry() {
  fake::set_blocking(true);
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
}

namespace {
bool unread_allowed = false;
}  // namespace

void allow_unread_bytes() { unread_allowed = true; }

void LibraryTest::SetUp() {
  unread_allowed = false;
  fake::reset();
  logcap::clear();
  inquiry_lines::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  forget();
}

void LibraryTest::TearDown() {
  // Closing comes before the count so that a reader still running is stopped first.
  HW_TEST_BT_deinit();
  if (!unread_allowed) {
    EXPECT_EQ(fake::pending(), 0U) << "scripted bytes left unread: the script and the "
                                      "library's reads disagree";
  }
  fake::reset();
}

void LibraryTest::forget() {
  logcap::clear();
  fake::reset();
}

}  // namespace testing_support
