// A session of the test library over the host transport, opened with the transport's
// environment, and what tests read from its log.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peer.h"

namespace session {

// HW_TEST_BT_init with BTHW_TRANSPORT set to transport, a read waiting timeout_ms for its
// bytes, and the simulated clock a hundred times faster than real time (against the simulator
// the wait is simulated time too: 5000 ms, longer than any pause of an inquiry, take 50 ms).
class Session : public ::testing::Test {
 protected:
  explicit Session(const std::string& transport = "sim", const std::string& timeout_ms = "5000",
                   std::optional<std::string> capture = std::nullopt);
  void SetUp() override;
  void TearDown() override;

 private:
  peer::ScopedEnv transport_, timeout_, scale_, capture_;
};

// Each read dump logged under the label, as its bytes in two-digit hexadecimal separated by
// blanks ("04 0e 04 01 03 0c 00").
std::vector<std::string> read_dumps(const std::string& label);

// The line an inquiry hands over last.
inline constexpr const char* kCompletionLine = "---Inquiry completed---\n";

}  // namespace session
