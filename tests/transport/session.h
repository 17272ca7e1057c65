// A session of the test library over the host transport, opened with the transport's
// environment, and what tests read from its log.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peer.h"

namespace session {

// HW_TEST_BT_init with BTHW_TRANSPORT set to transport, a read wait of 200 ms, and the
// simulated clock a hundred times faster than real time.
class Session : public ::testing::Test {
 protected:
  explicit Session(const std::string& transport = "sim",
                   std::optional<std::string> capture = std::nullopt);
  void SetUp() override;
  void TearDown() override;

 private:
  peer::ScopedEnv transport_, timeout_, scale_, capture_;
};

// The bytes of an operation's read dumps, in order, as two-digit hexadecimal.
std::vector<std::string> read_bytes(const std::string& label);

// The output of a shell command, or nothing when it fails.
std::optional<std::string> run(const std::string& command);

}  // namespace session
