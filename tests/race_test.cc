// The reader threads against the caller's thread, run many times so that ThreadSanitizer sees
// each interleaving: test mode entered and left while its monitor starts, stops or reads; an
// inquiry that completes with test mode entered at once, whose stop of its own end must not
// reach the new monitor; the controller closed while a reader is in the middle of a stream.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "library.h"

namespace {

using logcap::Line;
using namespace testing_support;

const std::string kMonitor = "BT_Rx_Thread";
const std::string kInquiryThread = "BT_Inquiry_Thread";

const Bytes kEvent = {0x04, 0x13, 0x05, 0x01, 0x02, 0x00, 0x01, 0x00};
const Bytes kCommandStatus = {0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04};
const Bytes kInquiryComplete = {0x04, 0x01, 0x01, 0x00};

// Closes the controller, which stops and joins a reader, and opens it again with the logs cleared.
void reopen_cleared() {
  HW_TEST_BT_deinit();
  fake::reset();
  logcap::clear();
  inquiry_lines::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
}

// The lines under the label after its one entry trace.
std::vector<Line> after_trace(const std::string& label) {
  std::vector<Line> lines = lines_of(label);
  EXPECT_FALSE(lines.empty()) << label << " never ran";
  if (lines.empty()) return lines;
  EXPECT_TRUE(is_entry_trace(lines[0], label));
  return {lines.begin() + 1, lines.end()};
}

// Removes the prefix from the front of lines when they begin with it.
bool take(std::vector<Line>& lines, const std::vector<Line>& prefix) {
  if (lines.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), lines.begin())) {
    return false;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return true;
}

using Race = LibraryTest;

// A stream of events keeps the monitor busy when exit's stop meets it: at its start, inside an
// event, or between two. The monitor ends after a whole event, and every exit returns with it
// joined, so that the next entry has the link to itself. Should the monitor read the whole
// stream first, its reads fail at once (the stream has run out) until the stop.
TEST_F(Race, TestModeEnteredAndLeftAThousandTimes) {
  const std::vector<Line> event_lines = packet_lines(kMonitor, "Receive HCI event\n", kEvent);
  constexpr int kRounds = 1000;
  constexpr int kEvents = 20;
  int events_read = 0, failed_reads = 0;
  testing_support::allow_unread_bytes();  // test mode is left wherever the monitor is
  for (int i = 0; i < kRounds; ++i) {
    fake::reset();
    logcap::clear();
    push_entry_replies();
    for (int n = 0; n < kEvents; ++n) fake::push(kEvent);
    ASSERT_EQ(HW_TEST_BT_TestMode_enter(3), 1) << "entry " << i;
    // Left at once, or once the monitor has made up to four reads.
    ASSERT_TRUE(fake::wait_for_traffic(8 + static_cast<std::size_t>(i) % 5));
    ASSERT_EQ(HW_TEST_BT_TestMode_exit(), 1);
    const std::size_t calls = fake::calls().size();
    // The monitor ran, read whole events only, and failed nothing else.
    std::vector<Line> lines = after_trace(kMonitor);
    while (take(lines, event_lines)) ++events_read;
    ASSERT_TRUE(lines.empty() || lines[0] != event_lines[0]) << "an event was read in part";
    for (const Line& line : lines) ASSERT_EQ(line, error_line(kMonitor, "Zero byte read\n"));
    failed_reads += static_cast<int>(lines.size());
    // Nothing reads any more.
    ASSERT_EQ(HW_TEST_BT_TestMode_exit(), 1);
    ASSERT_EQ(fake::calls().size(), calls);
  }
  std::printf("race: %d test mode entries and exits, %d events read, %d failed reads\n", kRounds,
              events_read, failed_reads);
}

// The inquiry thread hands over the completion line and only then sets the shared stop flag, as
// it ends. Test mode entered the moment the line arrives finds the link free; the caller's
// function returns only once the entry's four commands have been answered, so that the
// inquiry's stop comes as late as it can. The new monitor must not be ended by it: it reads and
// logs the next event.
void record_then_wait_for_the_entry(const char* line) {
  inquiry_lines::record(line);
  // The inquiry's send, its thread's six reads, the entry's eight calls.
  if (std::string(line) == "---Inquiry completed---\n") {
    EXPECT_TRUE(fake::wait_for_traffic(15));
  }
}

TEST_F(Race, TestModeEnteredAsAnInquiryCompletesKeepsItsMonitor) {
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    fake::set_blocking(true);
    fake::push(kCommandStatus);
    fake::push(kInquiryComplete);
    ASSERT_EQ(HW_TEST_BT_Inquiry(record_then_wait_for_the_entry), 1);
    ASSERT_TRUE(inquiry_lines::wait_for(1));
    push_entry_replies();
    ASSERT_EQ(HW_TEST_BT_TestMode_enter(3), 1);
    fake::push(kEvent);
    ASSERT_TRUE(fake::wait_for_blocked_read()) << "the monitor stopped before the event";
    EXPECT_EQ(after_trace(kMonitor), packet_lines(kMonitor, "Receive HCI event\n", kEvent));
    reopen_cleared();
  }
  std::printf("race: %d inquiries completing into test mode, every monitor kept\n", kRounds);
}

// A reader in the middle of a stream of packets when the controller is closed: the stop is
// asked for and the controller handed back, so the reader ends at the next packet or in the
// read the hand-back fails. Its log is whole packets, then at most that one failure.
struct BusyReader {
  const char* name;
  std::string label;
  std::function<void()> start;
  std::size_t calls_before;           // the starting operation's own transport calls
  Bytes packet;                       // passed over by the reader, many times in a row
  std::vector<std::string> failures;  // what the failed read can be
};
void PrintTo(const BusyReader& r, std::ostream* out) { *out << r.name; }

const BusyReader kBusyReaders[] = {
    {"Monitor",
     "BT_Rx_Thread",
     [] {
       push_entry_replies();
       ASSERT_EQ(HW_TEST_BT_TestMode_enter(3), 1);
     },
     8,
     kEvent,
     {"Zero byte read\n", "Read event header fails\n", "Read event param fails\n"}},
    {"InquiryThread",
     "BT_Inquiry_Thread",
     [] { ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1); },
     1,
     kCommandStatus,
     {"Zero byte read\n", "Read event header fails\n", "Read event param fails\n"}},
};

class CloseRace : public LibraryTest, public ::testing::WithParamInterface<BusyReader> {};

TEST_P(CloseRace, ClosingTheControllerUnderAReaderEndsItCleanly) {
  const BusyReader& reader = GetParam();
  const std::vector<Line> packet = packet_lines(reader.label, "Receive HCI event\n", reader.packet);
  constexpr std::size_t kPackets = 100;
  constexpr int kRounds = 100;
  int between_packets = 0, in_a_read = 0;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    fake::set_blocking(true);
    reader.start();
    for (std::size_t n = 0; n < kPackets; ++n) fake::push(reader.packet);
    // Closed once the reader is under way, a little further into the stream each round.
    ASSERT_TRUE(fake::wait_for_traffic(reader.calls_before + 1 + static_cast<std::size_t>(i) % 60));
    HW_TEST_BT_deinit();
    const std::size_t calls = fake::calls().size();

    std::vector<Line> lines = after_trace(reader.label);
    std::size_t whole = 0;
    while (take(lines, packet)) ++whole;
    EXPECT_LE(whole, kPackets);
    // A failed header or parameter read follows the line that names the packet.
    if (!lines.empty() && lines[0] == packet[0]) lines.erase(lines.begin());
    ASSERT_LE(lines.size(), 1U);
    ++(lines.empty() ? between_packets : in_a_read);
    if (lines.size() == 1) {
      EXPECT_EQ(lines[0].priority, logcap::kError);
      bool known = false;
      for (const std::string& failure : reader.failures) {
        known = known || lines[0] == error_line(reader.label, failure);
      }
      EXPECT_TRUE(known) << lines[0].text;
    }
    // After the hand-back at most the read it failed; once closed, nothing reads.
    const std::vector<fake::Call> all = fake::calls();
    const auto restore = std::find_if(all.begin(), all.end(), [](const fake::Call& call) {
      return call.entry == fake::Entry::kRestore;
    });
    ASSERT_NE(restore, all.end());
    ASSERT_LE(all.end() - restore, 2);
    if (all.end() - restore == 2) {
      EXPECT_EQ(all.back().result, -1);
    }
    EXPECT_EQ(HW_TEST_BT_reset(), 0);
    EXPECT_EQ(fake::calls().size(), calls);

    fake::reset();
    logcap::clear();
    ASSERT_EQ(HW_TEST_BT_init(), 1);
  }
  std::printf("race: %d closes under the %s: %d between packets, %d in a read\n", kRounds,
              reader.label.c_str(), between_packets, in_a_read);
}

INSTANTIATE_TEST_SUITE_P(Readers, CloseRace, ::testing::ValuesIn(kBusyReaders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
