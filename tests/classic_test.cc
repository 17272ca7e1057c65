// The classic RF tests: the three forms of the vendor RF test command, the events that
// acknowledge a start, the report decoding and the outputs kept on failure.
#include <cerrno>
#include <cmath>
#include <functional>
#include <string>

#include "library.h"

namespace {

using fake::Entry;
using namespace testing_support;

// An HCI Command Complete in H4 framing: event indicator, event code, parameter length 4, packet
// count 1, opcode 0xfc0d low byte first, status 0. Its seven bytes are the {kReceive, 7} entry in
// the expected traffic.
const Bytes kStartComplete = {0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x00};

// The parameter length 0x14 is 20: four bytes of count, opcode and status plus the 16 that words
// must supply. With a different size the header no longer matches the packet, and the 23-byte read
// runs short or leaves bytes over.
Bytes report_event(Bytes words) {
  Bytes event = {0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00};
  event.insert(event.end(), words.begin(), words.end());
  return event;
}

struct TxCase {
  const char* name;
  // The numbers in the field names are zero-based offsets into the 27-byte packet, H4 indicator
  // included, so byte_12 is expected at command[12].
  unsigned char test_type, byte_7, byte_8, byte_12;
  unsigned int bytes_13_14;
  Bytes command;
};

class TxOnlyStart : public LibraryTest, public ::testing::WithParamInterface<TxCase> {};

// Compares the exact command bytes first, then the order and sizes of the transport calls, so an
// extra, missing or differently split read fails even when the start returns 1.
TEST_P(TxOnlyStart, SendsTheTxTestCommandAndAwaitsItsEvents) {
  const TxCase& c = GetParam();
  // Only test type 0x0a goes without a Connection Complete. Queueing one for it would make the
  // single 7-byte read take the wrong event.
  const bool connection = c.test_type != 0x0a;
  if (connection) fake::push(kRfTestConnectionComplete);
  fake::push(kStartComplete);
  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_start(c.test_type, c.byte_7, c.byte_8, c.byte_12, c.bytes_13_14),
            1);
  EXPECT_EQ(sent(), std::vector<Bytes>{c.command});
  const fake::Traffic expected =
      connection ? fake::Traffic{{Entry::kSend, 27}, {Entry::kReceive, 14}, {Entry::kReceive, 7}}
                 : fake::Traffic{{Entry::kSend, 27}, {Entry::kReceive, 7}};
  EXPECT_EQ(fake::traffic(), expected);
  EXPECT_TRUE(logcap::errors().empty());
  // Nothing may stay queued: a start that returned before reading its last event would leave those
  // bytes for the next operation.
  EXPECT_EQ(fake::pending(), 0U);
}

// The length byte 0x17 is 23, the 27 bytes less the four of indicator, opcode and length. The
// 16-bit argument goes low byte first: 300 is 0x012c, so offsets 13 and 14 hold 0x2c and 0x01.
INSTANTIATE_TEST_SUITE_P(
    Commands, TxOnlyStart,
    ::testing::Values(
        TxCase{"TestType4", 0x04, 0x05, 0x07, 0x1f, 300, {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, 0x04,
                                                          0x05, 0x07, 0x00, 0x00, 0x01, 0x1f, 0x2c,
                                                          0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Bits 16 to 31 of the 16-bit field are dropped.
        TxCase{
            "UpperBitsIgnored", 0x04, 0x05, 0x07, 0x1f, 300 + 65536, {0x01, 0x0d, 0xfc, 0x17, 0x00,
                                                                      0x00, 0x04, 0x05, 0x07, 0x00,
                                                                      0x00, 0x01, 0x1f, 0x2c, 0x01,
                                                                      0x02, 0x00, 0x01, 0x00, 0x00,
                                                                      0x00, 0x00, 0x00, 0x00, 0x00,
                                                                      0x00, 0x00}},
        TxCase{
            "TestType11", 0x0b, 0xff, 0x00, 0x80, 0xabcd, {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, 0x0b,
                                                           0xff, 0x00, 0x00, 0x00, 0x01, 0x80, 0xcd,
                                                           0xab, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Test type 10 is acknowledged by the Command Complete alone.
        TxCase{"TestType10WithoutConnection",
               0x0a,
               0x01,
               0x02,
               0x03,
               0x0405,
               {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, 0x0a, 0x01, 0x02, 0x00, 0x00, 0x01, 0x03, 0x05,
                0x04, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Runs start and end back to back on one open library. It is a plain TEST without the fixture, so
// it resets the fake, opens the library and closes it itself.
TEST(NonSignalRxCommands, StartAndEndSendTheirFormsOfTheRfTestCommand) {
  fake::reset();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  fake::push(kRfTestConnectionComplete);
  fake::push(kStartComplete);
  // The four arguments land at offsets 5, 9, 12 and 21 to 24. The 32-bit one is sent most
  // significant byte first, 0x11 0x22 0x33 0x44, the opposite of the 16-bit field in the Tx
  // command.
  EXPECT_EQ(HW_TEST_BT_NonSignalRx_start(0x21, 0x42, 0x63, 0x11223344U), 1);
  // The report has to be queued before the end call, because in script mode a read that finds too
  // few bytes fails at once instead of waiting.
  fake::push(report_event(Bytes(16, 0x00)));
  unsigned int r0 = 0, r2 = 0;
  float r1 = 0, r3 = 0;
  EXPECT_EQ(HW_TEST_BT_NonSignalRx_end(&r0, &r1, &r2, &r3), 1);
  const std::vector<Bytes> expected = {
      {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x21, 0x0b, 0x00, 0x00, 0x42, 0x00, 0x01, 0x63, 0x00,
       0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00},
      {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
       0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  // Both commands share one 27-byte layout; the end form is told apart by 0xff at offset 6, where
  // the start has 0x0b.
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(fake::traffic(), (fake::Traffic{{Entry::kSend, 27},
                                            {Entry::kReceive, 14},
                                            {Entry::kReceive, 7},
                                            {Entry::kSend, 27},
                                            {Entry::kReceive, 23}}));
  HW_TEST_BT_deinit();
}

// A start operation, the label of its messages and its send-failure text.
struct StartOperation {
  const char* name;
  std::function<int()> call;
  // The prefix expected in the operation's error lines and in its trace and dumps, so it has to
  // match the exported function's name exactly.
  std::string label;
  std::string send_failure;
};

// Test type 0x04 makes the Tx start wait for a Connection Complete as the Rx start does, which
// lets one table of failures serve both operations.
const StartOperation kStarts[] = {
    {"TxOnly", [] { return HW_TEST_BT_TxOnlyTest_start(0x04, 0, 0, 0, 0); },
     "HW_TEST_BT_TxOnlyTest_start", "Send Tx test command fails"},
    {"NonSignalRx", [] { return HW_TEST_BT_NonSignalRx_start(0, 0, 0, 0); },
     "HW_TEST_BT_NonSignalRx_start", "Send Non-Signal-Rx test command fails"},
};

// How a start fails: what the controller answers, the error line, and how many receives run.
struct StartFailure {
  const char* name;
  // Runs just before the operation and queues its answers or arms a failing call, so each test
  // instance builds its own script.
  std::function<void()> script;
  // The text {send} stands for the operation's own send-failure message, the one part of the
  // wording that differs between the two starts.
  std::string message;   // after "label: "
  std::size_t receives;  // receive calls made, the failing one included
};

// The cases follow the order of a start: send, Connection Complete, Command Complete. The expected
// receive count rises from 0 to 2 with the step that fails, and the errno numbers in the messages
// are the Linux values.
const StartFailure kStartFailures[] = {
    {"SendFails", [] { fake::fail_call(0, EIO); }, "{send} errno 5\n", 0},
    {"ConnectionReceiveFails", [] { fake::push_failure(ETIMEDOUT); },
     "Receive connection complete event fails errno 110\n", 1},
    {"ConnectionStatusNotSuccess",
     [] {
       Bytes refused = kRfTestConnectionComplete;
       // Offset 3 is the first parameter of the event, after indicator, code and length; in a
       // Connection Complete that is the status.
       refused[3] = 0x04;
       fake::push(refused);
       fake::push(kStartComplete);
       testing_support::allow_unread_bytes();  // the Command Complete, never read
     },
     "Receive unexpected event\n", 1},
    {"CommandCompleteInPlaceOfConnection",
     [] {
       // The seven added zeros bring the event to the 14 bytes of the first read. Without them the
       // read would fail for lack of data and the check of the content would not be reached.
       fake::push({0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x00, 0, 0, 0, 0, 0, 0, 0});
     },
     "Receive unexpected event\n", 1},
    {"CommandCompleteReceiveFails",
     [] {
       fake::push(kRfTestConnectionComplete);
       // The failure is queued behind 14 whole bytes, so the first read succeeds and the second
       // one meets it.
       fake::push_failure(EPIPE);
     },
     "Receive command complete event fails errno 32\n", 2},
    {"CommandCompleteStatusNotSuccess",
     [] {
       fake::push(kRfTestConnectionComplete);
       fake::push({0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x01});
     },
     "Receive unexpected event\n", 2},
    {"CommandCompleteCountNotOne",
     [] {
       fake::push(kRfTestConnectionComplete);
       fake::push({0x04, 0x0e, 0x04, 0x02, 0x0d, 0xfc, 0x00});
     },
     "Receive unexpected event\n", 2},
    {"CommandCompleteOtherOpcode",
     [] {
       fake::push(kRfTestConnectionComplete);
       // The opcode is 0xfd0d instead of 0xfc0d, a difference in the high byte alone, so a check
       // of just the low byte would let it pass.
       fake::push({0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfd, 0x00});
     },
     "Receive unexpected event\n", 2},
};

// Each of the two starts is combined with each of the eight failures, giving 16 tests.
class StartFails : public LibraryTest,
                   public ::testing::WithParamInterface<std::tuple<StartOperation, StartFailure>> {
};

TEST_P(StartFails, WithOneErrorLineAndNothingReadAfterIt) {
  const auto& [operation, failure] = GetParam();
  failure.script();
  EXPECT_EQ(operation.call(), 0);
  std::string message = failure.message;
  // Only the SendFails entry contains the placeholder; the other messages are used as they are.
  // The 6 is the length of {send}.
  if (auto at = message.find("{send}"); at != std::string::npos) {
    message.replace(at, 6, operation.send_failure);
  }
  // Comparing the whole list also rules out a second error line, for example one logged by a
  // caller further up.
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{operation.label + ": " + message});
  std::size_t receives = 0;
  // The fake records failing receives too, so the count includes the one that ended the start. The
  // comparison adds 0 or 1 for each call.
  for (const auto& [entry, length] : fake::traffic()) receives += entry == Entry::kReceive;
  // A failed Connection Complete stops before the Command Complete is read.
  EXPECT_EQ(receives, failure.receives);
}

INSTANTIATE_TEST_SUITE_P(Steps, StartFails,
                         ::testing::Combine(::testing::ValuesIn(kStarts),
                                            ::testing::ValuesIn(kStartFailures)),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" +
                                  std::get<1>(param_info.param).name;
                         });

class StartLog : public LibraryTest, public ::testing::WithParamInterface<StartOperation> {};

// The whole log of a start: the entry trace, the command's dump, then the dumps of the
// Connection Complete and the Command Complete, in that order and nothing else.
TEST_P(StartLog, IsTheTraceThenTheWriteDumpThenBothReadDumps) {
  const StartOperation& operation = GetParam();
  fake::push(kRfTestConnectionComplete);
  fake::push(kStartComplete);
  ASSERT_EQ(operation.call(), 1);
  const std::vector<logcap::Line> lines = logcap::lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].priority, logcap::kWarn);
  EXPECT_TRUE(testing_support::is_entry_trace(lines[0], operation.label));
  // This must be an ASSERT, since sent()[0] is read below and would be out of range if no command
  // had been recorded.
  ASSERT_EQ(sent().size(), 1U);
  EXPECT_EQ(std::vector<logcap::Line>(lines.begin() + 1, lines.end()),
            testing_support::concat(
                {testing_support::dump_lines(operation.label, "write", sent()[0]),
                 testing_support::dump_lines(operation.label, "read", kRfTestConnectionComplete),
                 testing_support::dump_lines(operation.label, "read", kStartComplete)}));
}

INSTANTIATE_TEST_SUITE_P(Starts, StartLog, ::testing::ValuesIn(kStarts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The end call is made with the library open and again after closing it. Clearing the log and the
// fake in between drops what the close left there, so both must stay empty because of the second
// call alone.
TEST_F(LibraryTest, TxOnlyEndReturnsOneAndDoesNothing) {
  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_end(), 1);
  HW_TEST_BT_deinit();
  logcap::clear();
  fake::reset();
  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_end(), 1);
  EXPECT_TRUE(logcap::lines().empty());
  EXPECT_TRUE(fake::calls().empty());
}

// The initial values are markers that show whether an output was written. -1.5 and -2.5 are exact
// in binary floating point, so the failure tests can compare them with ==.
struct Report {
  unsigned int r0 = 0xdeadbeef;
  float r1 = -1.5F;
  unsigned int r2 = 0xfeedface;
  float r3 = -2.5F;
  int end() { return HW_TEST_BT_NonSignalRx_end(&r0, &r1, &r2, &r3); }
};

using NonSignalRxEnd = LibraryTest;

// The first and third words are returned as they are, the second and fourth divided by one
// million: the bytes 40 42 0f 00 are 0x000f4240, or 1000000, and give 1.0.
TEST_F(NonSignalRxEnd, DecodesTheFourReportWordsLittleEndian) {
  fake::push(report_event({0x01, 0x02, 0x00, 0x00,     // 513
                           0x40, 0x42, 0x0f, 0x00,     // one million
                           0x78, 0x56, 0x34, 0x12,     // 0x12345678
                           0x00, 0x00, 0x00, 0x80}));  // 2^31
  Report report;
  EXPECT_EQ(report.end(), 1);
  EXPECT_EQ(report.r0, 513U);
  EXPECT_EQ(report.r1, 1.0F);
  EXPECT_EQ(report.r2, 0x12345678U);
  // 2^31 stays positive: the word is unsigned.
  EXPECT_EQ(report.r3, 2147.48364F);
  EXPECT_GT(report.r3, 0.0F);
  EXPECT_EQ(fake::traffic(), (fake::Traffic{{Entry::kSend, 27}, {Entry::kReceive, 23}}));
  // One entry trace, then 28 lines for the 27 bytes sent and 24 for the 23 received, each dump
  // having one line more than its packet has bytes.
  EXPECT_EQ(logcap::lines().size(), 1U + 28U + 24U);
}

// The word is rounded to single precision before the division: 2^24 + 1 becomes 2^24.
TEST_F(NonSignalRxEnd, ScalesInSinglePrecision) {
  // The second word is 0x01000001, or 16777217, which a float cannot hold. The fourth, 0xffffffff,
  // rounds up to 2^32 in the same way and gives 4294.967296.
  fake::push(
      report_event({0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  Report report;
  ASSERT_EQ(report.end(), 1);
  EXPECT_EQ(report.r1, 16.7772159576416F);
  // Dividing in double precision and narrowing afterwards gives a neighbouring float, so this line
  // catches a change in the order of rounding and division.
  EXPECT_NE(report.r1, static_cast<float>(16777217.0 / 1e6));
  EXPECT_EQ(report.r3, 4294.96729F);
}

TEST_F(NonSignalRxEnd, AnyReportBytesAreAccepted) {
  fake::push(report_event(Bytes(16, 0xff)));
  Report report;
  ASSERT_EQ(report.end(), 1);
  EXPECT_EQ(report.r0, 0xffffffffU);
  EXPECT_EQ(report.r2, 0xffffffffU);
}

// A script pushing a well-formed report with one byte changed.
std::function<void()> altered_report(std::size_t offset, std::uint8_t value) {
  // The closure captures by value because it runs long after this function and its parameters are
  // gone.
  return [=] {
    Bytes event = report_event(Bytes(16, 0x01));
    // The event keeps its 23 bytes whichever one is changed, so the read completes and it is the
    // check of the content that fails. Useful offsets are 2 for length, 3 for count, 4 and 5 for
    // opcode, 6 for status.
    event[offset] = value;
    fake::push(event);
  };
}

struct EndFailure {
  const char* name;
  std::function<void()> script;
  std::string error;
};

class NonSignalRxEndFails : public LibraryTest, public ::testing::WithParamInterface<EndFailure> {};

// Outputs may be written only after the whole event has been accepted. The altered reports carry
// words of 0x01010101, which differ from the markers, so a premature write would show.
TEST_P(NonSignalRxEndFails, LeavesTheOutputsUntouched) {
  GetParam().script();
  Report report;
  EXPECT_EQ(report.end(), 0);
  EXPECT_EQ(report.r0, 0xdeadbeefU);
  EXPECT_EQ(report.r1, -1.5F);
  EXPECT_EQ(report.r2, 0xfeedfaceU);
  EXPECT_EQ(report.r3, -2.5F);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_NonSignalRx_end: " + GetParam().error});
}

// Each altered report breaks one header field: status 0x12, opcode 0xfc0c, count 2, or length 19
// in place of 20.
INSTANTIATE_TEST_SUITE_P(
    Failures, NonSignalRxEndFails,
    ::testing::Values(
        EndFailure{"SendFails", [] { fake::fail_call(0, EBUSY); },
                   "Send test end command fails errno 16\n"},
        EndFailure{"ReceiveFails", [] { fake::push_failure(EIO); },
                   "Receive command complete event fails errno 5\n"},
        EndFailure{"StatusNotSuccess", altered_report(6, 0x12), "Receive unexpected event\n"},
        EndFailure{"OtherOpcode", altered_report(4, 0x0c), "Receive unexpected event\n"},
        EndFailure{"CommandPacketCountNotOne", altered_report(3, 0x02),
                   "Receive unexpected event\n"},
        EndFailure{"WrongParameterLength", altered_report(2, 0x13), "Receive unexpected event\n"},
        EndFailure{"Closed",
                   [] {
                     // The close comes inside the script, after the fixture's setup; clearing the
                     // log then leaves only the lines of the end call to compare.
                     HW_TEST_BT_deinit();
                     logcap::clear();
                   },
                   "zel bt library is unloaded!\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Opens nothing itself and so depends on the library being closed when it starts. A test that left
// it open would make these calls reach the transport.
TEST(ClassicClosed, EveryOperationChecksTheLibraryFirst) {
  fake::reset();
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_TxOnlyTest_start(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(HW_TEST_BT_NonSignalRx_start(1, 2, 3, 4), 0);
  const std::vector<std::string> expected = {
      "HW_TEST_BT_TxOnlyTest_start: zel bt library is unloaded!\n",
      "HW_TEST_BT_NonSignalRx_start: zel bt library is unloaded!\n",
  };
  EXPECT_EQ(logcap::errors(), expected);
  // Two of the four lines are the errors above; the other two are below error priority, one for
  // each call.
  EXPECT_EQ(logcap::lines().size(), 4U);
  EXPECT_TRUE(fake::calls().empty());
}

}  // namespace
