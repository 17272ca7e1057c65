// Shared helpers for tests that drive the library against the scripted fake transport.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"
#include "fake_transport.h"
#include "log_capture.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// The log lines of a byte dump as the library must write them, typed from the bytes.
std::vector<logcap::Line> dump_lines(const std::string& label, const std::string& direction,
                                     const Bytes& bytes);

// The entry trace's text without its line number: "label #".
bool is_entry_trace(const logcap::Line& line, const std::string& label);

// A pointer variable exported by the library, read through the dynamic loader as a
// calling tool reads it.
void* exported_variable(const char* name);

// The bytes of each send call, in order.
std::vector<Bytes> sent();

// Fresh fake and log with the controller opened; the log and traffic of the open are cleared.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Drops what has been logged and called so far.
  static void forget();
};

}  // namespace testing_support
