// The LE direct test operations: exact commands, reply lengths, how much of each reply is
// compared, and the packet count written only on success.
#include <cerrno>
#include <functional>
#include <string>

#include "library.h"

namespace {

using fake::Entry;
using namespace testing_support;

// Drives the LE test calls against a scripted controller and checks both the bytes sent and what
// the caller gets back. The tables hold calls wrapped to one signature, so a single test body can
// run different operations. One suite judges replies, the next makes the send or the read fail or
// closes the library first, and the last answers an enhanced start with a Command Status and then
// runs a plain receiver test on the same link. A reply or failure has to be queued before the
// call, which sends and reads before it returns. The value below marks a count that was not
// written.
constexpr unsigned short kUntouched = 0xbeef;

// One call with its scripted reply and expected outcome. The callable takes a count pointer for
// the sake of the one operation that reports a count. A row that leaves out the last field expects
// the caller's variable to keep its marker, so a stray write on failure is caught.
struct LeCase {
  const char* name;
  std::function<int(unsigned short*)> call;
  Bytes command;
  Bytes reply;
  int result;
  std::string error;                  // the one ERROR line, empty on success
  unsigned short count = kUntouched;  // the count after the call
};

// The fifth and sixth bytes repeat those of the command being answered, and the last is the
// status. A start succeeds when its reply equals its constant, so rows provoke a refusal by
// changing one of these bytes.
const Bytes kTxComplete = {0x04, 0x0e, 0x04, 0x01, 0x1e, 0x20, 0x00};
const Bytes kRxComplete = {0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x00};
// Both end operations send these same bytes. They differ in how they judge the reply: one requires
// a zero count, the other hands the count to the caller.
const Bytes kTestEnd = {0x01, 0x1f, 0x20, 0x00};
const Bytes kEnhancedRxComplete = {0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x00};
const Bytes kEnhancedTxComplete = {0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x00};

// The arguments are captured by value because the returned callable is stored in a table and runs
// long after this function has returned. The order is payload then channel, the reverse of the
// command: (0x02, 0x13) goes out as 13 25 02, with the middle byte supplied by the library.
auto tx_start(unsigned char payload, unsigned char channel) {
  return [=](unsigned short*) { return HW_TEST_BT_LE_Tx_start(payload, channel); };
}
auto rx_start(unsigned char channel) {
  return [=](unsigned short*) { return HW_TEST_BT_LE_Rx_start(channel); };
}
auto enhanced_rx_start(unsigned char channel, unsigned char phy, unsigned char modulation) {
  return [=](unsigned short*) { return HW_TEST_BT_LE_Enhanced_Rx_start(channel, phy, modulation); };
}
// Unlike the older transmitter start, the arguments here follow the order of the command's
// parameter bytes: (0x13, 0xff, 0x02, 0x02) goes out as 13 ff 02 02.
auto enhanced_tx_start(unsigned char channel, unsigned char length, unsigned char payload,
                       unsigned char phy) {
  return [=](unsigned short*) {
    return HW_TEST_BT_LE_Enhanced_Tx_start(channel, length, payload, phy);
  };
}
// The pointer is dropped because this operation has no count to give; a nonzero count in the reply
// shows up as a result of 0 instead.
int tx_end(unsigned short*) { return HW_TEST_BT_LE_Tx_end(); }
int rx_end(unsigned short* count) { return HW_TEST_BT_LE_Rx_end(count); }

// Counts arrive low byte first, so e8 03 is 0x03e8, or 1000. The rows for 0 and 0xffff cover both
// ends of the range, and neither equals the marker, so a count that was not written cannot pass
// for one that was.
const LeCase kCases[] = {
    // The payload type is the first argument and the last parameter byte.
    {"TxStart",
     tx_start(0x02, 0x13),
     {0x01, 0x1e, 0x20, 0x03, 0x13, 0x25, 0x02},
     kTxComplete,
     1,
     ""},
    {"TxStartRefused",
     tx_start(0x00, 0x28),
     {0x01, 0x1e, 0x20, 0x03, 0x28, 0x25, 0x00},
     {0x04, 0x0e, 0x04, 0x01, 0x1e, 0x20, 0x12},
     0,
     "HW_TEST_BT_LE_Tx_start: Receive unexpected event\n"},
    {"RxStart", rx_start(0x27), {0x01, 0x1d, 0x20, 0x01, 0x27}, kRxComplete, 1, ""},
    // A channel above 39 goes out unchanged; the controller's refusal decides.
    {"RxStartRefused",
     rx_start(0x50),
     {0x01, 0x1d, 0x20, 0x01, 0x50},
     {0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x12},
     0,
     "HW_TEST_BT_LE_Rx_start: Receive unexpected event\n"},
    {"RxStartAnsweredForTx",
     rx_start(0x00),
     {0x01, 0x1d, 0x20, 0x01, 0x00},
     kTxComplete,
     0,
     "HW_TEST_BT_LE_Rx_start: Receive unexpected event\n"},
    {"TxEnd", tx_end, kTestEnd, {0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x00, 0x00}, 1, ""},
    // All nine bytes count: a transmitter test receives nothing.
    {"TxEndWithCount",
     tx_end,
     kTestEnd,
     {0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x05, 0x00},
     0,
     "HW_TEST_BT_LE_Tx_end: Receive unexpected event\n"},
    {"RxEnd",
     rx_end,
     kTestEnd,
     {0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0xe8, 0x03},
     1,
     "",
     1000},
    {"RxEndZero",
     rx_end,
     kTestEnd,
     {0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x00, 0x00},
     1,
     "",
     0},
    {"RxEndLargest",
     rx_end,
     kTestEnd,
     {0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0xff, 0xff},
     1,
     "",
     0xffff},
    {"RxEndStatusNotSuccess",
     rx_end,
     kTestEnd,
     {0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x0c, 0x00, 0x00},
     0,
     "HW_TEST_BT_LE_Rx_end: Receive unexpected event\n"},
    // The enhanced receiver test on each PHY: channel, PHY, modulation index, as given.
    {"EnhancedRxStart1M",
     enhanced_rx_start(0x00, 0x01, 0x00),
     {0x01, 0x33, 0x20, 0x03, 0x00, 0x01, 0x00},
     kEnhancedRxComplete,
     1,
     ""},
    {"EnhancedRxStart2MStable",
     enhanced_rx_start(0x13, 0x02, 0x01),
     {0x01, 0x33, 0x20, 0x03, 0x13, 0x02, 0x01},
     kEnhancedRxComplete,
     1,
     ""},
    {"EnhancedRxStartCoded",
     enhanced_rx_start(0x27, 0x03, 0x00),
     {0x01, 0x33, 0x20, 0x03, 0x27, 0x03, 0x00},
     kEnhancedRxComplete,
     1,
     ""},
    // A PHY the controller lacks goes out unchanged; its refusal decides.
    {"EnhancedRxStartUnsupportedPhy",
     enhanced_rx_start(0x05, 0x03, 0x00),
     {0x01, 0x33, 0x20, 0x03, 0x05, 0x03, 0x00},
     {0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x11},
     0,
     "HW_TEST_BT_LE_Enhanced_Rx_start: Receive unexpected event\n"},
    {"EnhancedRxStartInvalidPhy",
     enhanced_rx_start(0x05, 0x04, 0x02),
     {0x01, 0x33, 0x20, 0x03, 0x05, 0x04, 0x02},
     {0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x12},
     0,
     "HW_TEST_BT_LE_Enhanced_Rx_start: Receive unexpected event\n"},
    // The first-generation answer is not the enhanced command's.
    {"EnhancedRxStartAnsweredForRx",
     enhanced_rx_start(0x00, 0x01, 0x00),
     {0x01, 0x33, 0x20, 0x03, 0x00, 0x01, 0x00},
     kRxComplete,
     0,
     "HW_TEST_BT_LE_Enhanced_Rx_start: Receive unexpected event\n"},
    // The enhanced transmitter test on each PHY, from an empty payload to the longest.
    {"EnhancedTxStart1MEmpty",
     enhanced_tx_start(0x00, 0x00, 0x00, 0x01),
     {0x01, 0x34, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01},
     kEnhancedTxComplete,
     1,
     ""},
    {"EnhancedTxStart2MLongest",
     enhanced_tx_start(0x13, 0xff, 0x02, 0x02),
     {0x01, 0x34, 0x20, 0x04, 0x13, 0xff, 0x02, 0x02},
     kEnhancedTxComplete,
     1,
     ""},
    {"EnhancedTxStartCodedS8",
     enhanced_tx_start(0x27, 0x25, 0x07, 0x03),
     {0x01, 0x34, 0x20, 0x04, 0x27, 0x25, 0x07, 0x03},
     kEnhancedTxComplete,
     1,
     ""},
    {"EnhancedTxStartCodedS2",
     enhanced_tx_start(0x01, 0x80, 0x01, 0x04),
     {0x01, 0x34, 0x20, 0x04, 0x01, 0x80, 0x01, 0x04},
     kEnhancedTxComplete,
     1,
     ""},
    {"EnhancedTxStartUnsupportedPhy",
     enhanced_tx_start(0x01, 0x25, 0x00, 0x04),
     {0x01, 0x34, 0x20, 0x04, 0x01, 0x25, 0x00, 0x04},
     {0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x11},
     0,
     "HW_TEST_BT_LE_Enhanced_Tx_start: Receive unexpected event\n"},
    {"EnhancedTxStartInvalidLength",
     enhanced_tx_start(0x01, 0xff, 0x00, 0x03),
     {0x01, 0x34, 0x20, 0x04, 0x01, 0xff, 0x00, 0x03},
     {0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x12},
     0,
     "HW_TEST_BT_LE_Enhanced_Tx_start: Receive unexpected event\n"},
    // Every compared byte counts, Num_HCI_Command_Packets too.
    {"EnhancedTxStartTwoCommandPackets",
     enhanced_tx_start(0x00, 0x25, 0x00, 0x01),
     {0x01, 0x34, 0x20, 0x04, 0x00, 0x25, 0x00, 0x01},
     {0x04, 0x0e, 0x04, 0x02, 0x34, 0x20, 0x00},
     0,
     "HW_TEST_BT_LE_Enhanced_Tx_start: Receive unexpected event\n"},
};

class LeOperation : public LibraryTest, public ::testing::WithParamInterface<LeCase> {};

TEST_P(LeOperation, SendsItsCommandAndJudgesTheReply) {
  const LeCase& c = GetParam();
  // Queued first because the call below reads its reply before returning.
  fake::push(c.reply);
  unsigned short count = kUntouched;
  EXPECT_EQ(c.call(&count), c.result);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(sent(), std::vector<Bytes>{c.command});
  // Exactly one send and one receive, in that order. The receive has the length of the reply,
  // seven bytes for a start and nine for an end, so a second read or a different length fails the
  // test.
  EXPECT_EQ(fake::traffic(),
            (fake::Traffic{{Entry::kSend, static_cast<std::uint32_t>(c.command.size())},
                           {Entry::kReceive, static_cast<std::uint32_t>(c.reply.size())}}));
  // A success logs no error and a rejected reply exactly one. The total below then counts one line
  // for the call and, for each packet, one more than its bytes: TxStart gives 1 + 8 + 8 = 17, and
  // TxStartRefused 18 with its error.
  EXPECT_EQ(logcap::errors(),
            c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  // The whole reply is dumped, also where less of it is compared.
  EXPECT_EQ(logcap::lines().size(),
            1 + (1 + c.command.size()) + (1 + c.reply.size()) + (c.error.empty() ? 0 : 1));
}

// The row's name becomes the test's suffix, so GoogleTest needs it to be unique within the table
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Operations, LeOperation, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What differs between operations when the link fails: the prefix of the log line and the text for
// a failed send. The errno part is added by the test.
struct LeLabel {
  const char* name;
  std::function<int(unsigned short*)> call;
  std::string label;
  std::string send_failure;
};

// The arguments are arbitrary, as these tests fail before a reply can be judged. Operations of the
// same kind share a message, so the label is what tells them apart in the log.
const LeLabel kLabels[] = {
    {"TxStart", tx_start(0, 0), "HW_TEST_BT_LE_Tx_start", "Send LE Tx test command fails"},
    {"TxEnd", tx_end, "HW_TEST_BT_LE_Tx_end", "Send LE test end command fails"},
    {"RxStart", rx_start(0), "HW_TEST_BT_LE_Rx_start", "Send LE Rx test command fails"},
    {"RxEnd", rx_end, "HW_TEST_BT_LE_Rx_end", "Send LE test end command fails"},
    {"EnhancedRxStart", enhanced_rx_start(0, 1, 0), "HW_TEST_BT_LE_Enhanced_Rx_start",
     "Send LE Rx test command fails"},
    {"EnhancedTxStart", enhanced_tx_start(0, 37, 0, 1), "HW_TEST_BT_LE_Enhanced_Tx_start",
     "Send LE Tx test command fails"},
};

class LeFailure : public LibraryTest, public ::testing::WithParamInterface<LeLabel> {
 protected:
  // Makes the call itself, so the failure must be set up beforehand. It requires a result of 0, a
  // single error line and an unchanged count, which matters most for the receiver end, where the
  // pointer is really passed on.
  void expect_failure(const std::string& error) {
    unsigned short count = kUntouched;
    EXPECT_EQ(GetParam().call(&count), 0);
    EXPECT_EQ(count, kUntouched);
    EXPECT_EQ(logcap::errors(), std::vector<std::string>{GetParam().label + ": " + error});
  }
};

TEST_P(LeFailure, SendFailureGivesItsMessageWithErrno) {
  // Index 0 is the first controller call, the send. The single traffic entry checked below shows
  // that no reply is awaited after a failed send.
  fake::fail_call(0, EIO);
  expect_failure(GetParam().send_failure + " errno 5\n");
  EXPECT_EQ(fake::traffic().size(), 1U);
}

TEST_P(LeFailure, ReceiveFailureGivesTheCommonMessageWithErrno) {
  // The send succeeds here and the queued failure meets the read that follows. The 110 in the
  // message is Linux's value for ETIMEDOUT.
  fake::push_failure(ETIMEDOUT);
  expect_failure("Receive command complete event fails errno 110\n");
}

TEST_P(LeFailure, ClosedControllerSendsNothing) {
  // Closing makes controller calls of its own, so the records are cleared after it; otherwise the
  // check for no calls would see them.
  HW_TEST_BT_deinit();
  forget();
  expect_failure("zel bt library is unloaded!\n");
  EXPECT_TRUE(fake::calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, LeFailure, ::testing::ValuesIn(kLabels),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A controller without the enhanced commands answers with a Command Status of the same seven
// bytes: the start fails, nothing of it is left on the link, and the first-generation test runs.
class LeEnhancedUnknown : public LibraryTest,
                          public ::testing::WithParamInterface<std::pair<const char*, LeCase>> {};

TEST_P(LeEnhancedUnknown, RefusalLeavesTheLinkUsable) {
  const LeCase& c = GetParam().second;
  fake::push(c.reply);
  // Null is acceptable because the wrappers for the start operations ignore the pointer.
  EXPECT_EQ(c.call(nullptr), 0);
  EXPECT_EQ(sent(), std::vector<Bytes>{c.command});
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{c.error});
  // All seven bytes must have been consumed. Any left over would be read as the beginning of the
  // next reply and break the receiver test below.
  EXPECT_EQ(fake::pending(), 0U);

  // Clears the expected refusal from the log, so the final check covers just the second test.
  forget();
  // Both replies are queued up front and taken in order, the start's first and then the end's,
  // whose 40 00 gives a count of 0x40.
  fake::push(kRxComplete);
  fake::push({0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x40, 0x00});
  unsigned short count = kUntouched;
  EXPECT_EQ(HW_TEST_BT_LE_Rx_start(0x13), 1);
  EXPECT_EQ(HW_TEST_BT_LE_Rx_end(&count), 1);
  EXPECT_EQ(count, 0x40);
  EXPECT_TRUE(logcap::errors().empty());
}

// These replies carry the command's two bytes at the end, not in the fifth and sixth places as a
// completion does. They have the same length as the expected reply, so the comparison rejects them
// and not a short read.
const std::pair<const char*, LeCase> kUnknownCases[] = {
    {"Rx",
     {"",
      enhanced_rx_start(0x13, 0x02, 0x00),
      {0x01, 0x33, 0x20, 0x03, 0x13, 0x02, 0x00},
      {0x04, 0x0f, 0x04, 0x01, 0x01, 0x33, 0x20},
      0,
      "HW_TEST_BT_LE_Enhanced_Rx_start: Receive unexpected event\n"}},
    {"Tx",
     {"",
      enhanced_tx_start(0x13, 0xff, 0x00, 0x02),
      {0x01, 0x34, 0x20, 0x04, 0x13, 0xff, 0x00, 0x02},
      {0x04, 0x0f, 0x04, 0x01, 0x01, 0x34, 0x20},
      0,
      "HW_TEST_BT_LE_Enhanced_Tx_start: Receive unexpected event\n"}},
};

INSTANTIATE_TEST_SUITE_P(Operations, LeEnhancedUnknown, ::testing::ValuesIn(kUnknownCases),
                         [](const auto& param_info) {
                           // The name comes from the pair, not from the case nested inside it.
                           return std::string(param_info.param.first);
                         });

}  // namespace
