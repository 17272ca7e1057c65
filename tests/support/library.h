// Shared helpers for tests that drive the library against the scripted fake transport.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"
#include "fake_transport.h"
#include "inquiry_lines.h"
#include "log_capture.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// The Connection Complete an RF test start brings: success, handle 0x0001, address
// ab:cd:ef:12:34:56, ACL, no encryption.
inline const Bytes kRfTestConnectionComplete = {0x04, 0x03, 0x0b, 0x00, 0x01, 0x00, 0x56,
                                                0x34, 0x12, 0xef, 0xcd, 0xab, 0x01, 0x00};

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

// The lines logged under the label: its entry trace and its "label: " messages, in order.
std::vector<logcap::Line> lines_of(const std::string& label);
// The lines logged under the label after its entry trace, which must come first.
std::vector<logcap::Line> lines_after_trace(const std::string& label);
std::vector<logcap::Line> concat(const std::vector<std::vector<logcap::Line>>& pieces);
// A reader's lines for one packet read whole: what it received, then the dump.
std::vector<logcap::Line> packet_lines(const std::string& label, const std::string& received,
                                       const Bytes& packet);
// head followed by length bytes counting up from first.
Bytes with_payload(Bytes head, std::size_t length, std::uint8_t first);
// The lengths of the reads among the send and receive calls after the first skipped ones.
std::vector<std::uint32_t> reads_after(std::size_t skipped);

// One message as the library must log it: "label: text" under the tag.
logcap::Line debug_line(const std::string& label, const std::string& text);
logcap::Line error_line(const std::string& label, const std::string& text);

// How a reader thread's script ends: the thread ends by itself at a fault, or it has read
// everything and waits inside a read for more.
enum class ReaderEnd { kByItself, kWaiting };
// Waits for that point, then closes the controller, which stops and joins the reader. A
// waiting reader's read fails when the controller is handed back.
void close_after(ReaderEnd end);

// The Command Completes of test mode's four entry steps, queued in order.
void push_entry_replies();
// On a link whose reads wait for bytes: test mode entered at level 3, its four Command
// Completes answered, and the monitor running; or an inquiry started with its thread running.
void enter_test_mode();
void start_inquiry();

// Fresh fake and log with the controller opened; the log and traffic of the open are cleared.
// A test fails when scripted bytes are left unread at its end, unless it allows it.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Drops what has been logged and called so far.
  static void forget();
};

// For the running LibraryTest whose point is that the library leaves bytes of the script unread.
void allow_unread_bytes();

}  // namespace testing_support
