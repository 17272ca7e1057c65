/*
 * Runs a test's session of the library inside a scoped transport environment and turns the log
 * captured from it back into dumps of the bytes read.
 */
#include "session.h"

#include "bluetooth_hw_test.h"
#include "inquiry_lines.h"
#include "log_capture.h"

namespace session {

Session::Session(const std::string& transport, const std::string& timeout_ms,
                 std::optional<std::string> capture)
    : transport_("BTHW_TRANSPORT", transport),
      timeout_("BTHW_TRANSPORT_TIMEOUT_MS", timeout_ms),
      scale_("BTHW_SIM_TIME_SCALE", "0.01"),
      capture_("BTHW_BTSNOOP", std::move(capture)) {}

void Session::SetUp() {
  logcap::clear();
  testing_support::inquiry_lines::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
}

void Session::TearDown() { HW_TEST_BT_deinit(); }

std::vector<std::string> read_dumps(const std::string& label) {
  std::vector<std::string> dumps;
  bool reading = false;
  for (const logcap::Line& line : logcap::lines()) {
    if (line.text == label + ": read:\n") {
      dumps.emplace_back();
      reading = true;
    } else if (line.text.rfind(label + ": ", 0) != 0) {
      continue;
    } else if (reading && line.text.size() == label.size() + 5) {
      // A byte line is the label plus five characters: with label "X", "X: 0e\n" has size 6 and
      // its digits start at index 3.
      std::string& dump = dumps.back();
      if (!dump.empty()) dump += ' ';
      dump += line.text.substr(label.size() + 2, 2);
    } else {
      // Another line under this label ends the dump; other labels' lines are skipped.
      reading = false;
    }
  }
  return dumps;
}

}  // namespace session
