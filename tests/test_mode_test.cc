// Device Under Test mode and its traffic monitor: the four-command chain with its power level
// rule and its failures, the monitor's framing of events, ACL and SCO data, its ends, and the
// records that keep exit, a second entry and closing the controller from touching a thread
// that is not there or still reads.
#include <cerrno>
#include <functional>
#include <string>

#include "library.h"

namespace {

using fake::Entry;
using logcap::Line;
using namespace testing_support;

const std::string kEnter = "HW_TEST_BT_TestMode_enter";
const std::string kMonitor = "BT_Rx_Thread";

const Bytes kSetTxPowerLevel3 = {0x01, 0x79, 0xfc, 0x06, 0x03, 0x80, 0x00, 0x06, 0x05, 0x03};
const Bytes kEnableDut = {0x01, 0x03, 0x18, 0x00};
const Bytes kWriteScanEnable = {0x01, 0x1a, 0x0c, 0x01, 0x03};
const Bytes kSetEventFilter = {0x01, 0x05, 0x0c, 0x03, 0x02, 0x00, 0x02};
// The Command Complete of each step, in order.
const std::vector<Bytes> kCompletes = {
    {0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x00},
    {0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00},
    {0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00},
    {0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x00},
};

// The monitor's lines for one packet read whole.
std::vector<Line> monitor_packet(const std::string& received, const Bytes& packet) {
  return packet_lines(kMonitor, received, packet);
}

std::vector<Line> monitor_lines() { return lines_after_trace(kMonitor); }

// The monitor's reads, after the entry's eight exchange calls.
std::vector<std::uint32_t> monitor_reads() { return testing_support::reads_after(8); }

class TestMode : public LibraryTest {
 protected:
  static void enter() { testing_support::enter_test_mode(); }
};

TEST_F(TestMode, EnterSendsTheFourCommandsInTurnAndStartsTheMonitor) {
  enter();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  EXPECT_EQ(sent(),
            (std::vector<Bytes>{kSetTxPowerLevel3, kEnableDut, kWriteScanEnable, kSetEventFilter}));
  EXPECT_EQ(fake::traffic(), (fake::Traffic{{Entry::kSend, 10},
                                            {Entry::kReceive, 7},
                                            {Entry::kSend, 4},
                                            {Entry::kReceive, 7},
                                            {Entry::kSend, 5},
                                            {Entry::kReceive, 7},
                                            {Entry::kSend, 7},
                                            {Entry::kReceive, 7}}));
  // One entry trace for the chain, then each step's dumps; nothing after the last.
  const std::vector<Line> enter_lines = lines_of(kEnter);
  ASSERT_FALSE(enter_lines.empty());
  EXPECT_TRUE(is_entry_trace(enter_lines[0], kEnter));
  const std::vector<Line> expected = concat({
      dump_lines(kEnter, "write", kSetTxPowerLevel3),
      dump_lines(kEnter, "read", kCompletes[0]),
      dump_lines(kEnter, "write", kEnableDut),
      dump_lines(kEnter, "read", kCompletes[1]),
      dump_lines(kEnter, "write", kWriteScanEnable),
      dump_lines(kEnter, "read", kCompletes[2]),
      dump_lines(kEnter, "write", kSetEventFilter),
      dump_lines(kEnter, "read", kCompletes[3]),
  });
  EXPECT_EQ(std::vector<Line>(enter_lines.begin() + 1, enter_lines.end()), expected);
  // The monitor has begun and waits for the first packet indicator.
  const std::vector<Line> monitor = lines_of(kMonitor);
  ASSERT_EQ(monitor.size(), 1U);
  EXPECT_TRUE(is_entry_trace(monitor[0], kMonitor));
  EXPECT_EQ(logcap::lines().size(), 1 + expected.size() + 1);
}

// Levels 0 to 7 are sent as they are, anything above as 7, at both places of the command.
class PowerLevel : public TestMode,
                   public ::testing::WithParamInterface<std::pair<unsigned int, std::uint8_t>> {};

TEST_P(PowerLevel, StandsInTheFirstAndLastParameterByte) {
  const auto [level, sent_level] = GetParam();
  for (const Bytes& complete : kCompletes) fake::push(complete);
  fake::set_blocking(true);
  ASSERT_EQ(HW_TEST_BT_TestMode_enter(level), 1);
  const auto commands = sent();
  ASSERT_EQ(commands.size(), 4U);
  EXPECT_EQ(commands[0],
            (Bytes{0x01, 0x79, 0xfc, 0x06, sent_level, 0x80, 0x00, 0x06, 0x05, sent_level}));
  EXPECT_TRUE(logcap::errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Levels, PowerLevel,
                         ::testing::Values(std::pair{0U, std::uint8_t{0x00}},
                                           std::pair{5U, std::uint8_t{0x05}},
                                           std::pair{7U, std::uint8_t{0x07}},
                                           std::pair{8U, std::uint8_t{0x07}},
                                           std::pair{255U, std::uint8_t{0x07}},
                                           std::pair{0xffffffffU, std::uint8_t{0x07}}));

// How one step fails: what happens to its send or its reply, and the message after "label: ".
struct StepFailure {
  const char* name;
  std::function<void(const Bytes& complete)> script;
  std::string message;  // "{send}" stands for the step's send-failure text
};
void PrintTo(const StepFailure& c, std::ostream* out) { *out << c.name; }

const StepFailure kStepFailures[] = {
    {"SendFails", [](const Bytes&) { fake::fail_call(0, EIO); }, "{send} errno 5\n"},
    {"ReceiveFails", [](const Bytes&) { fake::push_failure(ETIMEDOUT); },
     "Receive command complete event fails errno 110\n"},
    {"StatusNotSuccess",
     [](const Bytes& complete) {
       Bytes failed = complete;
       failed[6] = 0x0c;
       fake::push(failed);
     },
     "Receive unexpected event\n"},
    {"AnotherCommandsComplete",
     [](const Bytes&) {
       fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
     },
     "Receive unexpected event\n"},
};

const char* const kSendFailures[] = {
    "Send set Tx power command fails",
    "Send test mode enable command fails",
    "Send write scan enable command fails",
    "Send set event filter command fails",
};

class EnterFails : public TestMode,
                   public ::testing::WithParamInterface<std::tuple<std::size_t, StepFailure>> {};

TEST_P(EnterFails, AtOneStepEndsTheChainWithOneErrorAndNoMonitor) {
  const auto& [step, failure] = GetParam();
  for (std::size_t i = 0; i < step; ++i) fake::push(kCompletes[i]);
  // A failed call is counted from the first send: two calls per step before it.
  if (failure.name == std::string("SendFails")) {
    fake::fail_call(2 * step, EIO);
  } else {
    failure.script(kCompletes[step]);
  }
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  std::string message = failure.message;
  if (auto at = message.find("{send}"); at != std::string::npos) {
    message.replace(at, 6, kSendFailures[step]);
  }
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{kEnter + ": " + message});
  EXPECT_EQ(sent().size(), step + 1);  // a failed send is still a call
  // Nothing was started: exit has nothing to join, and no monitor line was ever logged.
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  EXPECT_TRUE(lines_of(kMonitor).empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, EnterFails,
                         ::testing::Combine(::testing::Values(0U, 1U, 2U, 3U),
                                            ::testing::ValuesIn(kStepFailures)),
                         [](const auto& param_info) {
                           return "Step" + std::to_string(std::get<0>(param_info.param) + 1) + "_" +
                                  std::get<1>(param_info.param).name;
                         });

TEST(TestModeGuards, EnterWithTheLibraryUnloadedSendsNothing) {
  fake::reset();
  logcap::clear();
  HW_TEST_BT_deinit();
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  const auto lines = logcap::lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], kEnter));
  EXPECT_EQ(lines[1], error_line(kEnter, "zel bt library is unloaded!\n"));
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
}

// What the controller sends the running monitor, and the monitor's lines after its trace.
struct MonitorCase {
  const char* name;
  std::function<void()> script;
  std::vector<Line> lines;
  std::vector<std::uint32_t> reads;  // every read the monitor makes, by length
  ReaderEnd end;
};
void PrintTo(const MonitorCase& c, std::ostream* out) { *out << c.name; }

const Bytes kEvent = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
// Handle 0x001 with PB_Flag 2, 16 bytes of data.
const Bytes kAcl = with_payload({0x02, 0x01, 0x20, 0x10, 0x00}, 16, 0xa0);
const Bytes kSco = {0x03, 0x02, 0x00, 0x03, 0x11, 0x22, 0x33};
const Bytes kEmptyDisconnectionEvent = {0x04, 0x05, 0x00};
const Bytes kLongestEvent = with_payload({0x04, 0xff, 0xff}, 255, 0x00);
const Bytes kLongestSco = with_payload({0x03, 0x02, 0x00, 0xff}, 255, 0x01);
// Data_Total_Length 0x01fb = 507: 512 bytes in all, the whole buffer.
const Bytes kAclOf512 = with_payload({0x02, 0x01, 0x20, 0xfb, 0x01}, 507, 0x02);

const MonitorCase kMonitorCases[] = {
    {"EventAclAndScoInTurn",
     [] {
       fake::push(kEvent);
       fake::push(kAcl);
       fake::push(kSco);
     },
     concat({monitor_packet("Receive HCI event\n", kEvent),
             monitor_packet("Receive ACL data\n", kAcl),
             monitor_packet("Receive SCO data\n", kSco)}),
     {1, 2, 4, 1, 4, 16, 1, 3, 3, 1},
     ReaderEnd::kWaiting},
    {"EventWithoutParametersReadsZeroBytes",
     [] { fake::push(kEmptyDisconnectionEvent); },
     monitor_packet("Receive HCI event\n", kEmptyDisconnectionEvent),
     {1, 2, 0, 1},
     ReaderEnd::kWaiting},
    {"LongestEventAndScoFit",
     [] {
       fake::push(kLongestEvent);
       fake::push(kLongestSco);
     },
     concat({monitor_packet("Receive HCI event\n", kLongestEvent),
             monitor_packet("Receive SCO data\n", kLongestSco)}),
     {1, 2, 255, 1, 3, 255, 1},
     ReaderEnd::kWaiting},
    {"AclOf512BytesFillsTheBuffer",
     [] { fake::push(kAclOf512); },
     monitor_packet("Receive ACL data\n", kAclOf512),
     {1, 4, 507, 1},
     ReaderEnd::kWaiting},
    // Data_Total_Length 0x01fc = 508: 513 in all; the payload is left unread.
    {"AclOf513BytesOverflows",
     [] {
       fake::push({0x02, 0x01, 0x20, 0xfc, 0x01});
     },
     {debug_line(kMonitor, "Receive ACL data\n"),
      error_line(kMonitor, "Read buffer overflow! packet len 513\n")},
     {1, 4},
     ReaderEnd::kByItself},
    {"CommandIndicatorEnds",
     [] { fake::push({0x01}); },
     {error_line(kMonitor, "Unexpected BT packet header 01\n")},
     {1},
     ReaderEnd::kByItself},
    {"ZeroIndicatorEnds",
     [] { fake::push({0x00}); },
     {error_line(kMonitor, "Unexpected BT packet header 00\n")},
     {1},
     ReaderEnd::kByItself},
    // A failed indicator read is retried at once, as often as it fails; the stop ends it.
    {"FailedIndicatorReadsAreRetried",
     [] {
       fake::push_failure(ETIMEDOUT);
       fake::push_failure(EINTR);
       fake::push(kEvent);
       fake::push_failure(EAGAIN);
     },
     concat({{error_line(kMonitor, "Zero byte read\n"), error_line(kMonitor, "Zero byte read\n")},
             monitor_packet("Receive HCI event\n", kEvent),
             {error_line(kMonitor, "Zero byte read\n")}}),
     {1, 1, 1, 2, 4, 1, 1},
     ReaderEnd::kWaiting},
    {"EventHeaderReadFails",
     [] {
       fake::push({0x04});
       fake::push_failure(EIO);
     },
     {debug_line(kMonitor, "Receive HCI event\n"),
      error_line(kMonitor, "Read event header fails\n")},
     {1, 2},
     ReaderEnd::kByItself},
    {"EventParameterReadFails",
     [] {
       fake::push({0x04, 0x0e, 0x04});
       fake::push_failure(EIO);
     },
     {debug_line(kMonitor, "Receive HCI event\n"),
      error_line(kMonitor, "Read event param fails\n")},
     {1, 2, 4},
     ReaderEnd::kByItself},
    {"AclHeaderReadFails",
     [] {
       fake::push({0x02, 0x01});
       fake::push_failure(EIO);
     },
     {debug_line(kMonitor, "Receive ACL data\n"), error_line(kMonitor, "Read ACL header fails\n")},
     {1, 4},
     ReaderEnd::kByItself},
    {"AclDataReadFails",
     [] {
       fake::push({0x02, 0x01, 0x20, 0x10, 0x00, 0xaa});
       fake::push_failure(EIO);
     },
     {debug_line(kMonitor, "Receive ACL data\n"), error_line(kMonitor, "Read ACL data fails\n")},
     {1, 4, 16},
     ReaderEnd::kByItself},
    {"ScoHeaderReadFails",
     [] {
       fake::push({0x03});
       fake::push_failure(EIO);
     },
     {debug_line(kMonitor, "Receive SCO data\n"), error_line(kMonitor, "Read SCO header fails\n")},
     {1, 3},
     ReaderEnd::kByItself},
    {"ScoDataReadFails",
     [] {
       fake::push({0x03, 0x02, 0x00, 0x03});
       fake::push_failure(EIO);
     },
     {debug_line(kMonitor, "Receive SCO data\n"), error_line(kMonitor, "Read SCO data fails\n")},
     {1, 3, 3},
     ReaderEnd::kByItself},
};

class Monitor : public TestMode, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(Monitor, LogsEachPacketWholeOrEndsAtTheFirstFault) {
  const MonitorCase& c = GetParam();
  enter();
  c.script();
  close_after(c.end);
  std::vector<Line> expected = c.lines;
  // A waiting monitor's read fails once the controller is handed back; the stop ends it.
  if (c.end == ReaderEnd::kWaiting) expected.push_back(error_line(kMonitor, "Zero byte read\n"));
  EXPECT_EQ(monitor_lines(), expected);
  EXPECT_EQ(monitor_reads(), c.reads);
  EXPECT_EQ(fake::pending(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Packets, Monitor, ::testing::ValuesIn(kMonitorCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TestMode, ExitAfterTheMonitorEndedByItselfReturnsAtOnceAndLogsNothing) {
  enter();
  fake::push({0x01});  // ends the monitor
  ASSERT_TRUE(fake::wait_until_drained());
  const std::size_t calls = fake::calls().size();
  const std::size_t logged = logcap::lines().size();
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  EXPECT_EQ(monitor_lines(),
            (std::vector<Line>{error_line(kMonitor, "Unexpected BT packet header 01\n")}));
  EXPECT_LE(logcap::lines().size(), logged + 1);  // at most the monitor's last line
  EXPECT_EQ(fake::calls().size(), calls);
}

// Exit joins only a monitor that was started and not yet joined.
TEST_F(TestMode, ExitWithoutARunningMonitorJoinsNothing) {
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);  // never entered
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x01});
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);  // entry failed
  enter();
  fake::push({0x01});  // ends the monitor, which exit then joins
  ASSERT_TRUE(fake::wait_until_drained());
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);  // already joined
  // The joined monitor's handle may well name the next thread, here an inquiry blocked in a
  // read: exit must not wait for it, only stop it at its next event.
  testing_support::start_inquiry();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  fake::push({0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04});
  close_after(ReaderEnd::kByItself);
  EXPECT_EQ(lines_of("HW_TEST_BT_TestMode_exit").size(), 0U);
}

// A second entry while the monitor still reads would compete with it for the controller's
// packets: it is refused before anything is sent, and the monitor goes on undisturbed.
TEST_F(TestMode, EnterWhileTheMonitorReadsIsRefused) {
  enter();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  logcap::clear();
  const std::size_t calls = fake::calls().size();
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  const std::vector<Line> lines = lines_of(kEnter);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], kEnter));
  EXPECT_EQ(lines[1], error_line(kEnter, "BT_Rx_Thread is still running!\n"));
  EXPECT_EQ(logcap::errors().size(), 1U);
  EXPECT_EQ(fake::calls().size(), calls);

  fake::push(kEvent);
  close_after(ReaderEnd::kWaiting);
  EXPECT_EQ(lines_of(kMonitor), concat({monitor_packet("Receive HCI event\n", kEvent),
                                        {error_line(kMonitor, "Zero byte read\n")}}));
}

// Closing the controller under a reader blocked inside the vendor library: the stop is
// requested, the controller handed back, which fails the read, and the reader has ended by the
// time deinit returns, before the library was closed.
struct BlockedReader {
  const char* name;
  std::function<void()> start;  // starts the reader on a link whose reads wait
  std::string label;
  Bytes stream;             // what the reader gets before it blocks
  std::vector<Line> lines;  // its lines after its trace
};
void PrintTo(const BlockedReader& c, std::ostream* out) { *out << c.name; }

const BlockedReader kBlockedReaders[] = {
    {"MonitorInIndicatorRead",
     testing_support::enter_test_mode,
     "BT_Rx_Thread",
     {},
     {error_line("BT_Rx_Thread", "Zero byte read\n")}},
    {"MonitorInHeaderRead",
     testing_support::enter_test_mode,
     "BT_Rx_Thread",
     {0x02},
     {debug_line("BT_Rx_Thread", "Receive ACL data\n"),
      error_line("BT_Rx_Thread", "Read ACL header fails\n")}},
    {"InquiryInIndicatorRead",
     testing_support::start_inquiry,
     "BT_Inquiry_Thread",
     {},
     {error_line("BT_Inquiry_Thread", "Zero byte read\n")}},
    {"InquiryInParameterRead",
     testing_support::start_inquiry,
     "BT_Inquiry_Thread",
     {0x04, 0x0f, 0x04},
     {debug_line("BT_Inquiry_Thread", "Receive HCI event\n"),
      error_line("BT_Inquiry_Thread", "Read event param fails\n")}},
};

class Deinit : public LibraryTest, public ::testing::WithParamInterface<BlockedReader> {};

TEST_P(Deinit, StopsAndJoinsAReaderBlockedInARead) {
  const BlockedReader& c = GetParam();
  c.start();
  fake::push(c.stream);
  ASSERT_TRUE(fake::wait_for_blocked_read());
  HW_TEST_BT_deinit();
  // The reader's last line is already in the log: it was joined.
  EXPECT_EQ(lines_after_trace(c.label), c.lines);
  // bt_restore came first and failed the read in progress, the reader's last call.
  const auto calls = fake::calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[calls.size() - 2].entry, Entry::kRestore);
  EXPECT_EQ(calls.back().entry, Entry::kReceive);
  EXPECT_EQ(calls.back().result, -1);
  // The controller is closed and its descriptor gone.
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{kEnter + ": zel bt library is unloaded!\n"});
}

INSTANTIATE_TEST_SUITE_P(Readers, Deinit, ::testing::ValuesIn(kBlockedReaders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A transport whose hand-back does not end a read blocked in another thread: the close waits a
// bounded time, names the reader in one line and leaves the library closed. An open while the
// reader still reads waits for it as long, then is refused with one line and opens nothing, so
// that no byte of the next controller goes to the old reader. Once its read has returned, the
// reader ends and the next open joins it and works as usual.
struct StrandedReader {
  const char* name;
  std::function<void()> start;
  std::string label;
};
void PrintTo(const StrandedReader& c, std::ostream* out) { *out << c.name; }

const StrandedReader kStrandedReaders[] = {
    {"Monitor", testing_support::enter_test_mode, "BT_Rx_Thread"},
    {"Inquiry", testing_support::start_inquiry, "BT_Inquiry_Thread"},
};

class DeinitStranded : public LibraryTest, public ::testing::WithParamInterface<StrandedReader> {};

TEST_P(DeinitStranded, ReturnsWithOneLineAndTheNextOpenWaitsForTheReader) {
  const StrandedReader& c = GetParam();
  fake::set_restore_wakes_reads(false);
  c.start();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  logcap::clear();
  HW_TEST_BT_deinit();
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_deinit: " + c.label + " is still running!\n"});
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_reset: zel bt library is unloaded!\n"});

  // Refused beside the stranded read: nothing is opened.
  logcap::clear();
  const std::size_t calls = fake::calls().size();
  EXPECT_EQ(HW_TEST_BT_init(), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_init: " + c.label + " is still running!\n"});
  EXPECT_EQ(fake::calls().size(), calls);
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{kEnter + ": zel bt library is unloaded!\n"});

  // Its read returns at last: the reader ends at the stop the close requested, and the next
  // open joins it and reports nothing of its own.
  logcap::clear();
  const std::size_t traffic = fake::traffic().size();
  fake::release_stranded_reads();
  ASSERT_TRUE(fake::wait_for_traffic(traffic + 1));
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{c.label + ": Zero byte read\n"});
  fake::set_restore_wakes_reads(true);
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  testing_support::enter_test_mode();
  ASSERT_TRUE(fake::wait_for_blocked_read());
}

// A second open while open closes the first: a reader that close leaves stranded refuses the
// open, with the close's one line alone.
TEST_F(TestMode, InitWhileOpenUnderAStrandedReadIsRefused) {
  fake::set_restore_wakes_reads(false);
  enter();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  logcap::clear();
  const std::size_t calls = fake::calls().size();
  EXPECT_EQ(HW_TEST_BT_init(), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_init: BT_Rx_Thread is still running!\n"});
  // Handed back, and nothing opened after it.
  ASSERT_EQ(fake::calls().size(), calls + 1);
  EXPECT_EQ(fake::calls().back().entry, Entry::kRestore);
  logcap::clear();
  const std::size_t traffic = fake::traffic().size();
  fake::release_stranded_reads();
  ASSERT_TRUE(fake::wait_for_traffic(traffic + 1));
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{kMonitor + ": Zero byte read\n"});
}

INSTANTIATE_TEST_SUITE_P(Readers, DeinitStranded, ::testing::ValuesIn(kStrandedReaders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
