// The tool's log path in process: the packet lines -v shows (one per H4 packet, names and hex
// as a person reads them), and the byte dumps the log sink takes from the library's lines.
#include "log/hci.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log/log_sink.h"

namespace bthw::tool::hci {
namespace {

// Checks two directions: raw H4 bytes turned into text and packet lengths, and printf-style log
// lines gathered back into bytes. The describe and packet_length tests are plain tables of input
// and expected result. The log tests send lines through library_line and dump into the
// process-wide log sink, then look at the result through log::step and in the log's file. The sink
// and its file are shared by these tests, so each one calls begin_step before it dumps, and
// last_messages reads just the newest lines.
struct Case {
  std::vector<std::uint8_t> packet;
  bool sent;
  const char* line;
};

TEST(HciDescribe, NamesEveryKindOfPacket) {
  // Opcodes and handles come low byte first: 03 0c is 0x0c03, and the ACL bytes ff 2f make 0x2fff,
  // whose low 12 bits are the handle 0xfff. Command Complete carries the opcode before the status,
  // Command Status the status before the opcode: in 0f 04 01 01 0d fc the first 01 is the status
  // and 0d fc the opcode.
  const Case cases[] = {
      {{0x01, 0x03, 0x0c, 0x00}, true, "< Command HCI_Reset (0x0c03)"},
      {{0x01, 0x1d, 0x20, 0x01, 0x27}, true, "< Command HCI_LE_Receiver_Test (0x201d) 27"},
      {{0x01, 0x34, 0x12, 0x02, 0xab, 0xcd}, true, "< Command opcode 0x1234 (0x1234) ab cd"},
      {{0x01, 0x03}, true, "< Command (partial: 01 03)"},
      {{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00},
       false,
       "> Event Command Complete (0x0e) HCI_Reset status Success (0x00)"},
      {{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x10, 0x00},
       false,
       "> Event Command Complete (0x0e) HCI_LE_Test_End status Success (0x00) 10 00"},
      {{0x04, 0x0f, 0x04, 0x01, 0x01, 0x0d, 0xfc},
       false,
       "> Event Command Status (0x0f) vendor RF test status Unknown HCI Command (0x01)"},
      {{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x77},
       false,
       "> Event Command Complete (0x0e) HCI_Reset status status 0x77 (0x77)"},
      {{0x04, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00},
       false,
       "> Event Number Of Completed Packets (0x13) 01 01 00 01 00"},
      {{0x04, 0xfe, 0x01, 0x5a}, false, "> Event event 0xfe (0xfe) 5a"},
      {{0x04, 0x0e, 0x04, 0x01},
       false,
       "> Event Command Complete (0x0e) 01 (partial: 04 0e 04 01)"},
      {{0x02, 0x01, 0x20, 0x03, 0x00, 0xaa, 0xbb, 0xcc}, false, "> ACL data handle 0x001 3 bytes"},
      {{0x02, 0xff, 0x2f, 0x00, 0x00}, true, "< ACL data handle 0xfff"},
      {{0x03, 0x02, 0x00, 0x02, 0x11, 0x22}, false, "> SCO data 2 bytes"},
      {{0x07, 0x01, 0x02}, false, "> bytes that start no packet: 07 01 02"},
      {{}, false, "> (nothing)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.packet, c.sent), c.line);
  }
}

// Each H4 type's header and length field; nothing until the header is whole.
TEST(HciFraming, APacketsLengthComesFromItsOwnHeader) {
  // An absent length means the header is still incomplete, while 0 means the first byte starts no
  // known packet. A reader has to tell the two apart, as more bytes help just in the first case.
  struct Length {
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> length;
  };
  // The result counts the type byte, the header and the payload, whether or not the payload has
  // arrived. ACL has a two-byte length, low byte first: 10 00 is 16, plus 5 gives 21, and 00 01 is
  // 256, plus 5 gives 261. An event with length ff is 255 + 3 = 258.
  const Length cases[] = {
      {{}, std::nullopt},
      {{0x01, 0x03, 0x0c}, std::nullopt},
      {{0x01, 0x03, 0x0c, 0x00}, 4},
      {{0x01, 0x1d, 0x20, 0x01}, 5},
      {{0x02, 0x01, 0x20, 0x10}, std::nullopt},
      {{0x02, 0x01, 0x20, 0x10, 0x00}, 21},
      {{0x02, 0x01, 0x20, 0x00, 0x01}, 261},
      {{0x03, 0x01, 0x00, 0x30}, 52},
      {{0x04, 0x0e}, std::nullopt},
      {{0x04, 0x0e, 0x04}, 7},
      {{0x04, 0x3e, 0xff, 0x00}, 258},
      {{0x00, 0x01, 0x02}, 0},
      {{0x05}, 0},
  };
  for (const auto& [bytes, length] : cases) {
    // The cases have no names, so a failure prints the packet itself in readable form.
    EXPECT_EQ(packet_length(bytes), length) << describe(bytes, false);
  }
  // These lengths include the H4 type byte, so an event's 3 is type, code and length. An unknown
  // type has 0, in line with what packet_length returns for it.
  EXPECT_EQ(header_length(0x01), 4U);
  EXPECT_EQ(header_length(0x02), 5U);
  EXPECT_EQ(header_length(0x03), 4U);
  EXPECT_EQ(header_length(0x04), 3U);
  EXPECT_EQ(header_length(0xff), 0U);
}

TEST(HciDescribe, ALongPacketIsShownWhole) {
  // A length byte of 0xff is the largest an event header can hold, which makes this the longest
  // possible event.
  std::vector<std::uint8_t> event = {0x04, 0xff, 0xff};
  // The values run from 00 to fe, so the text has to end in "fd fe".
  for (int i = 0; i < 255; ++i) event.push_back(static_cast<std::uint8_t>(i));
  const std::string line = describe(event, false);
  EXPECT_TRUE(line.starts_with("> Event Vendor (0xff) 00 01 02 ")) << line;
  EXPECT_TRUE(line.ends_with(" fd fe")) << line;
  // Each of the 255 bytes takes two digits and a space, less the space after the last: 255 * 3 - 1
  // = 764 characters. The exact size catches bytes dropped from the middle, which the checks of
  // both ends would miss.
  EXPECT_EQ(line.size(), std::string("> Event Vendor (0xff) ").size() + 255 * 3 - 1);
}

// The trailing space is part of the tag: it is the one before the colon in the " BT_HW_TEST : "
// that last_messages searches for.
constexpr const char* kLibraryTag = "BT_HW_TEST ";

// The attribute lets the compiler check the arguments against the format as it does for printf:
// argument 1 is the format, and the values start at argument 2.
int library_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
int library_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = log::take_formatted(log::kDebug, kLibraryTag, format, args);
  va_end(args);
  return result;
}

// Imitates the library's dumps: a line with the direction, then one line per byte, all under the
// same label. dump("X", "write:", {0x01, 0x03}) logs "X: write:", "X: 01" and "X: 03".
void dump(const char* label, const char* direction, const std::vector<std::uint8_t>& bytes) {
  library_line("%s: %s\n", label, direction);
  // %x takes an unsigned int, while a uint8_t passed through the ellipsis would be promoted to
  // int.
  for (const std::uint8_t byte : bytes) library_line("%s: %02x\n", label, unsigned{byte});
}

// The log's file, a temporary one for the whole test program.
int log_file() {
  // The initializer runs once, on the first call, so later calls return the same descriptor and do
  // not touch the sink.
  static const int fd = [] {
    char path[] = "/tmp/bthw-tool-log-XXXXXX";
    const int opened = mkstemp(path);
    // The file loses its name but lives until the descriptor closes, so nothing is left in /tmp
    // after the run.
    if (opened >= 0) unlink(path);
    log::set_file(opened);
    return opened;
  }();
  return fd;
}
// Open before any test logs a line.
const int log_file_at_start = log_file();

// The messages of the newest `count` lines of the log, after "TAG: ".
std::vector<std::string> last_messages(std::size_t count) {
  // Writes out what waits; the same descriptor again takes the lines that follow.
  log::set_file(-1);
  log::set_file(log_file());
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so reading does not
    // move where the sink writes next.
    const ssize_t got = pread(log_file(), buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  std::vector<std::string> messages;
  // Walks back from the end, with `end` just past a line's newline; the search starts at end - 2
  // to skip that newline. For "a\nbc\n", end = 5 finds the newline at 1 and yields "bc", then end
  // = 2 yields "a".
  for (std::size_t end = text.size(); messages.size() < count && end > 0;) {
    const std::size_t start = text.rfind('\n', end - 2);
    const std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                         end - 1 - (start == std::string::npos ? 0 : start + 1));
    const std::size_t tag = line.find(" BT_HW_TEST : ");
    // The searched text is 14 characters long, so the message starts right after it. Inserting at
    // the front keeps the result in log order although the walk goes backwards.
    messages.insert(messages.begin(), tag == std::string::npos ? line : line.substr(tag + 14));
    if (start == std::string::npos) break;
    end = start + 1;
  }
  return messages;
}

TEST(ToolLog, KeepsTheExchangeItsByteLinesDump) {
  log::begin_step();
  dump("HW_TEST_BT_reset", "write:", {0x01, 0x03, 0x0c, 0x00});
  dump("HW_TEST_BT_reset", "read:", {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  // A reader thread's dump is no answer to the exchange.
  dump("BT_Rx_Thread", "read:", {0x04, 0x13, 0x05});
  const log::StepLog step = log::step();
  EXPECT_EQ(step.sent, (std::vector<std::uint8_t>{0x01, 0x03, 0x0c, 0x00}));
  EXPECT_EQ(step.answer, (std::vector<std::uint8_t>{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}));
  EXPECT_EQ(step.sent_by, "HW_TEST_BT_reset");
  EXPECT_TRUE(step.read_any);
  // The reader's dump is one heading and three bytes, hence four lines: not being the answer does
  // not keep it out of the log.
  EXPECT_EQ(last_messages(4), (std::vector<std::string>{"BT_Rx_Thread: read:", "BT_Rx_Thread: 04",
                                                        "BT_Rx_Thread: 13", "BT_Rx_Thread: 05"}));
}

TEST(ToolLog, ALineLikeAByteThatIsNoneEndsTheDumpAndIsKeptAsWritten) {
  log::begin_step();
  dump("HW_TEST_BT_reset", "write:", {0x01});
  library_line("%s: %02x\n", "HW_TEST_BT_other", 0x02U);  // another label
  EXPECT_EQ(log::step().sent, (std::vector<std::uint8_t>{0x01}));
  // No begin_step comes between the two dumps, so the later write replaces the earlier one: sent
  // becomes 05, not 01 05.
  dump("HW_TEST_BT_reset", "write:", {0x05});
  // %02x sets a minimum width, not a maximum, so 0x1ff prints as "1ff".
  library_line("%s: %02x\n", "HW_TEST_BT_reset", 0x1ffU);  // three digits
  // This line has the right label and two digits, yet it is not added to sent, because the line
  // before it has already closed the dump.
  library_line("%s: %02x\n", "HW_TEST_BT_reset", 0x03U);   // after the dump ended
  EXPECT_EQ(log::step().sent, (std::vector<std::uint8_t>{0x05}));
  EXPECT_EQ(last_messages(3),
            (std::vector<std::string>{"HW_TEST_BT_reset: 05", "HW_TEST_BT_reset: 1ff",
                                      "HW_TEST_BT_reset: 03"}));
}

}  // namespace
}  // namespace bthw::tool::hci
