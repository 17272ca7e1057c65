// The inquiry: its command, the events its thread acts on, passes over or ends at, and the
// lines the caller's function receives.
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "completion_hold.h"
#include "library.h"

namespace {

using fake::Entry;
using logcap::Line;
using namespace testing_support;

const std::string kInquiry = "BT_Inquiry";
const std::string kThread = "BT_Inquiry_Thread";

const Bytes kInquiryCommand = {0x01, 0x01, 0x04, 0x05, 0x33, 0x8b, 0x9e, 0x05, 0x0a};
const Bytes kCommandStatus = {0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04};
// One response from ab:cd:ef:12:34:56, its BD_ADDR least significant byte first.
const Bytes kInquiryResult = {0x04, 0x02, 0x0f, 0x01, 0x56, 0x34, 0x12, 0xef, 0xcd,
                              0xab, 0x01, 0x00, 0x00, 0x0c, 0x02, 0x5a, 0x3c, 0x4b};
const Bytes kInquiryComplete = {0x04, 0x01, 0x01, 0x00};
const std::string kAddressLine = "    ab:cd:ef:12:34:56\n";
const std::string kCompletionLine = "---Inquiry completed---\n";

// The thread's lines for one event read whole.
std::vector<Line> event_read(const Bytes& event) {
  return packet_lines(kThread, "Receive HCI event\n", event);
}

Bytes event_with_parameters(std::uint8_t code, std::size_t length) {
  return testing_support::with_payload({0x04, code, static_cast<std::uint8_t>(length)}, length, 0);
}

std::vector<Line> thread_lines() { return lines_after_trace(kThread); }

// The thread's reads, after the inquiry's send.
std::vector<std::uint32_t> thread_reads() { return testing_support::reads_after(1); }

class Inquiry : public LibraryTest {
 protected:
  static void start() { testing_support::start_inquiry(); }
};

TEST_F(Inquiry, ReportsEachAddressAndTheCompletion) {
  fake::push(kCommandStatus);
  fake::push(kInquiryResult);
  fake::push(kInquiryComplete);
  start();
  ASSERT_TRUE(inquiry_lines::wait_for(2));
  close_after(ReaderEnd::kByItself);

  EXPECT_EQ(sent(), std::vector<Bytes>{kInquiryCommand});
  const std::vector<Line> inquiry = lines_of(kInquiry);
  ASSERT_FALSE(inquiry.empty());
  EXPECT_TRUE(is_entry_trace(inquiry[0], kInquiry));
  EXPECT_EQ(std::vector<Line>(inquiry.begin() + 1, inquiry.end()),
            dump_lines(kInquiry, "write", kInquiryCommand));
  EXPECT_EQ(thread_lines(), concat({event_read(kCommandStatus), event_read(kInquiryResult),
                                    event_read(kInquiryComplete)}));
  EXPECT_EQ(inquiry_lines::all(), (std::vector<std::string>{kAddressLine, kCompletionLine}));
  EXPECT_EQ(thread_reads(), (std::vector<std::uint32_t>{1, 2, 4, 1, 2, 15, 1, 2, 1}));
}

// What the controller sends the thread, the thread's lines after its trace, the caller's lines.
struct EventCase {
  const char* name;
  std::function<void()> script;
  std::vector<Line> lines;
  std::vector<std::string> reported;
  std::vector<std::uint32_t> reads;
  ReaderEnd end;
};
void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

const Bytes kEvent253 = event_with_parameters(0x2f, 253);
const Bytes kTwoResponses = event_with_parameters(0x02, 29);
const Bytes kCommandComplete = {0x04, 0x0e, 0x04, 0x01, 0x01, 0x04, 0x00};
const Bytes kEmptyLeMetaEvent = {0x04, 0x3e, 0x00};

const EventCase kEventCases[] = {
    {"CommandStatusIsPassedOver",
     [] { fake::push(kCommandStatus); },
     event_read(kCommandStatus),
     {},
     {1, 2, 4, 1},
     ReaderEnd::kWaiting},
    {"OneResultGivesOneAddressLine",
     [] { fake::push(kInquiryResult); },
     event_read(kInquiryResult),
     {kAddressLine},
     {1, 2, 15, 1},
     ReaderEnd::kWaiting},
    {"CompletionEndsTheThread",
     [] { fake::push(kInquiryComplete); },
     event_read(kInquiryComplete),
     {kCompletionLine},
     {1, 2, 1},
     ReaderEnd::kByItself},
    {"OtherEventsArePassedOver",
     [] {
       fake::push(kCommandComplete);
       fake::push(kEmptyLeMetaEvent);
       fake::push(kInquiryResult);
     },
     concat({event_read(kCommandComplete),
             {debug_line(kThread, "Unexpected event 0e\n")},
             event_read(kEmptyLeMetaEvent),
             {debug_line(kThread, "Unexpected event 3e\n")},
             event_read(kInquiryResult)}),
     {kAddressLine},
     {1, 2, 4, 1, 2, 0, 1, 2, 15, 1},
     ReaderEnd::kWaiting},
    // 253 parameter bytes fill the 256-byte buffer; 254 would not fit.
    {"LongestEventIsReadWhole",
     [] { fake::push(kEvent253); },
     concat({event_read(kEvent253), {debug_line(kThread, "Unexpected event 2f\n")}}),
     {},
     {1, 2, 253, 1},
     ReaderEnd::kWaiting},
    {"EventOf254ParametersOverflows",
     [] {
       fake::push({0x04, 0x2f, 0xfe});
     },
     {debug_line(kThread, "Receive HCI event\n"),
      error_line(kThread, "Read buffer overflow! packet len 257\n")},
     {},
     {1, 2},
     ReaderEnd::kByItself},
    {"TwoResponsesEndTheThread",
     [] { fake::push(kTwoResponses); },
     concat({event_read(kTwoResponses),
             {error_line(kThread, "Unexpected inquiry result event len 29")}}),
     {},
     {1, 2, 29},
     ReaderEnd::kByItself},
    {"CommandStatusFailure",
     [] {
       fake::push({0x04, 0x0f, 0x04, 0x0c, 0x01, 0x01, 0x04});
     },
     concat({event_read({0x04, 0x0f, 0x04, 0x0c, 0x01, 0x01, 0x04}),
             {error_line(kThread, "Unexpected command status 0c")}}),
     {},
     {1, 2, 4},
     ReaderEnd::kByItself},
    {"CommandStatusOfAnotherLength",
     [] {
       fake::push({0x04, 0x0f, 0x03, 0x00, 0x01, 0x01});
     },
     concat({event_read({0x04, 0x0f, 0x03, 0x00, 0x01, 0x01}),
             {error_line(kThread, "Unexpected command status event len 3")}}),
     {},
     {1, 2, 3},
     ReaderEnd::kByItself},
    {"CompletionFailure",
     [] {
       fake::push({0x04, 0x01, 0x01, 0x05});
     },
     concat({event_read({0x04, 0x01, 0x01, 0x05}),
             {error_line(kThread, "Unexpected inquiry complete status 05")}}),
     {},
     {1, 2, 1},
     ReaderEnd::kByItself},
    {"CompletionOfAnotherLength",
     [] {
       fake::push({0x04, 0x01, 0x02, 0x00, 0x00});
     },
     concat({event_read({0x04, 0x01, 0x02, 0x00, 0x00}),
             {error_line(kThread, "Unexpected inquiry complete event len 2")}}),
     {},
     {1, 2, 2},
     ReaderEnd::kByItself},
    {"AclIndicatorEndsTheThread",
     [] { fake::push({0x02}); },
     {error_line(kThread, "Unexpected BT packet header 02\n")},
     {},
     {1},
     ReaderEnd::kByItself},
    {"HeaderReadFails",
     [] {
       fake::push({0x04});
       fake::push_failure(EIO);
     },
     {debug_line(kThread, "Receive HCI event\n"), error_line(kThread, "Read event header fails\n")},
     {},
     {1, 2},
     ReaderEnd::kByItself},
    {"ParameterReadFails",
     [] {
       fake::push({0x04, 0x0f, 0x04});
       fake::push_failure(EIO);
     },
     {debug_line(kThread, "Receive HCI event\n"), error_line(kThread, "Read event param fails\n")},
     {},
     {1, 2, 4},
     ReaderEnd::kByItself},
    {"FailedIndicatorReadIsRetried",
     [] {
       fake::push_failure(ETIMEDOUT);
       fake::push(kInquiryResult);
     },
     concat({{error_line(kThread, "Zero byte read\n")}, event_read(kInquiryResult)}),
     {kAddressLine},
     {1, 1, 2, 15, 1},
     ReaderEnd::kWaiting},
};

class InquiryEvents : public Inquiry, public ::testing::WithParamInterface<EventCase> {};

TEST_P(InquiryEvents, AreActedOnPassedOverOrEndTheThread) {
  const EventCase& c = GetParam();
  c.script();
  start();
  close_after(c.end);
  std::vector<Line> expected = c.lines;
  std::vector<std::uint32_t> reads = c.reads;
  // A waiting thread's read fails once the controller is handed back; the stop ends it.
  if (c.end == ReaderEnd::kWaiting) expected.push_back(error_line(kThread, "Zero byte read\n"));
  EXPECT_EQ(thread_lines(), expected);
  EXPECT_EQ(inquiry_lines::all(), c.reported);
  EXPECT_EQ(thread_reads(), reads);
}

INSTANTIATE_TEST_SUITE_P(Events, InquiryEvents, ::testing::ValuesIn(kEventCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Inquiry, FailedSendStartsNoThread) {
  fake::fail_call(0, EPIPE);
  EXPECT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 0);
  const std::vector<Line> lines = lines_of(kInquiry);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], kInquiry));
  EXPECT_EQ(lines[1], error_line(kInquiry, "Send inquiry command fails errno 32\n"));
  HW_TEST_BT_deinit();
  EXPECT_TRUE(lines_of(kThread).empty());
  EXPECT_EQ(thread_reads(), std::vector<std::uint32_t>{});
}

// What a callback that calls the library back saw: the results of its calls.
struct Reentry {
  std::atomic<int> inquiry{-1};
  std::atomic<int> test_mode{-1};
  std::atomic<bool> done{false};
};
Reentry reentry;

// At the completion line, the inquiry thread has left its read loop but not ended: a new reader
// started from here would be stopped by the thread's own stop and leave a thread unjoined.
void start_readers_at_completion(const char* line) {
  inquiry_lines::record(line);
  if (std::string(line) != kCompletionLine) return;
  reentry.inquiry = HW_TEST_BT_Inquiry(inquiry_lines::record);
  reentry.test_mode = HW_TEST_BT_TestMode_enter(3);
  reentry.done = true;
}

TEST_F(Inquiry, ReadersStartedFromTheCallbackAreRefused) {
  reentry.done = false;
  fake::push(kInquiryResult);
  fake::push(kInquiryComplete);
  ASSERT_EQ(HW_TEST_BT_Inquiry(start_readers_at_completion), 1);
  ASSERT_TRUE(inquiry_lines::wait_for(2));
  while (!reentry.done) std::this_thread::yield();
  EXPECT_EQ(reentry.inquiry, 0);
  EXPECT_EQ(reentry.test_mode, 0);
  EXPECT_EQ(logcap::errors(),
            (std::vector<std::string>{
                "BT_Inquiry: BT_Inquiry_Thread is still running!\n",
                "HW_TEST_BT_TestMode_enter: BT_Inquiry_Thread is still running!\n"}));
  EXPECT_EQ(sent(), std::vector<Bytes>{kInquiryCommand});
  // The thread is joined by the next inquiry, which runs.
  inquiry_lines::clear();
  fake::push(kInquiryComplete);
  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  ASSERT_TRUE(inquiry_lines::wait_for(1));
  EXPECT_EQ(inquiry_lines::all(), std::vector<std::string>{kCompletionLine});
}

// Closing the controller from the callback hands it back without waiting for the calling
// thread, which ends when the callback returns; the library opens again afterwards.
void close_at_first_address(const char* line) {
  inquiry_lines::record(line);
  if (std::string(line) != kAddressLine) return;
  HW_TEST_BT_deinit();
  reentry.done = true;
}

TEST_F(Inquiry, DeinitFromTheCallbackClosesWithoutWaitingForItself) {
  reentry.done = false;
  fake::push(kInquiryResult);
  fake::push(kInquiryComplete);
  ASSERT_EQ(HW_TEST_BT_Inquiry(close_at_first_address), 1);
  ASSERT_TRUE(inquiry_lines::wait_for(1));
  while (!reentry.done) std::this_thread::yield();
  EXPECT_TRUE(logcap::errors().empty());
  EXPECT_EQ(fake::calls().back().entry, Entry::kRestore);
  // Opened again; the thread stops once its callback returns and is joined by the next close.
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  HW_TEST_BT_deinit();
  EXPECT_EQ(inquiry_lines::all(), std::vector<std::string>{kAddressLine});
  EXPECT_EQ(fake::pending(), kInquiryComplete.size());
  EXPECT_TRUE(logcap::errors().empty());
  fake::reset();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
}

// At the completion line the thread reads no more: deinit hands the controller back without
// waiting for the callback past its bound, and logs nothing of it. Once the callback has
// returned, the next inquiry joins the thread and runs.
TEST_F(Inquiry, DeinitDoesNotWaitForTheCallbackAtTheCompletionLine) {
  completion_hold::arm();
  fake::push(kInquiryComplete);
  ASSERT_EQ(HW_TEST_BT_Inquiry(completion_hold::callback), 1);
  ASSERT_TRUE(completion_hold::wait_until_held());
  HW_TEST_BT_deinit();
  EXPECT_FALSE(completion_hold::returned());
  EXPECT_TRUE(logcap::errors().empty());
  EXPECT_EQ(fake::calls().back().entry, Entry::kRestore);

  completion_hold::let_go();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  fake::push(kInquiryComplete);
  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  ASSERT_TRUE(inquiry_lines::wait_for(1));
  EXPECT_TRUE(completion_hold::returned());
  EXPECT_EQ(inquiry_lines::all(), std::vector<std::string>{kCompletionLine});
  EXPECT_TRUE(logcap::errors().empty());
}

// A null callback would be called on the thread: refused before anything is sent.
TEST_F(Inquiry, NullCallbackIsRefusedWithOneErrorLine) {
  EXPECT_EQ(HW_TEST_BT_Inquiry(nullptr), 0);
  const std::vector<Line> lines = lines_of(kInquiry);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], kInquiry));
  EXPECT_EQ(lines[1], error_line(kInquiry, "Inquiry callback is null!\n"));
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_TRUE(lines_of(kThread).empty());
  // A later inquiry is not hindered.
  fake::push(kInquiryComplete);
  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  ASSERT_TRUE(inquiry_lines::wait_for(1));
  EXPECT_EQ(inquiry_lines::all(), std::vector<std::string>{kCompletionLine});
}

TEST(InquiryGuards, WithTheLibraryUnloadedNothingIsSent) {
  fake::reset();
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 0);
  const auto lines = logcap::lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], kInquiry));
  EXPECT_EQ(lines[1], error_line(kInquiry, "zel bt library is unloaded!\n"));
  EXPECT_TRUE(fake::calls().empty());
}

// While the inquiry thread reads, neither a second inquiry nor test mode may read beside it.
TEST_F(Inquiry, NoOtherReaderStartsBesideIt) {
  start();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 0);
  EXPECT_EQ(HW_TEST_BT_TestMode_enter(3), 0);
  EXPECT_EQ(logcap::errors(),
            (std::vector<std::string>{
                "BT_Inquiry: BT_Inquiry_Thread is still running!\n",
                "HW_TEST_BT_TestMode_enter: BT_Inquiry_Thread is still running!\n"}));
  EXPECT_EQ(sent(), std::vector<Bytes>{kInquiryCommand});
  // The running inquiry is undisturbed.
  fake::push(kInquiryResult);
  fake::push(kInquiryComplete);
  ASSERT_TRUE(inquiry_lines::wait_for(2));
  EXPECT_EQ(inquiry_lines::all(), (std::vector<std::string>{kAddressLine, kCompletionLine}));
}

TEST_F(Inquiry, IsRefusedWhileTheMonitorReads) {
  testing_support::enter_test_mode();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  logcap::clear();
  const std::size_t calls = fake::calls().size();
  EXPECT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"BT_Inquiry: BT_Rx_Thread is still running!\n"});
  EXPECT_EQ(fake::calls().size(), calls);
}

// Test mode's exit sets the shared stop flag: a running inquiry ends after the packet it
// waits for, without joining it.
TEST_F(Inquiry, TestModeExitStopsItAtItsNextPass) {
  start();
  ASSERT_TRUE(fake::wait_for_blocked_read());
  EXPECT_EQ(HW_TEST_BT_TestMode_exit(), 1);
  fake::push(kCommandStatus);
  close_after(ReaderEnd::kByItself);
  EXPECT_EQ(thread_lines(), event_read(kCommandStatus));
  EXPECT_EQ(thread_reads(), (std::vector<std::uint32_t>{1, 2, 4}));
}

}  // namespace
