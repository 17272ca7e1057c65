// Every transport call of every operation, made to fail in turn: the operation logs exactly one
// ERROR line, returns 0, makes no further transport call, starts no reader, and the next
// operation works. Every read of a reader thread, made to fail in turn: a failed packet
// indicator is read again and the stream goes on where it was; any other failed read is one
// ERROR line after which the thread reads no more.
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "library.h"

namespace {

using namespace testing_support;

Bytes command_complete(std::uint8_t low, std::uint8_t high) {
  return {0x04, 0x0e, 0x04, 0x01, low, high, 0x00};
}

// An operation with the well-formed replies that make it succeed.
struct Operation {
  const char* name;
  std::vector<Bytes> replies;
  std::function<int()> call;
  bool starts_reader = false;  // then it waits in a read after success
  std::size_t commands = 1;    // each sent before its replies
};

unsigned int report_0, report_2;
float report_1, report_3;
unsigned short packets;

const Operation kOperations[] = {
    {"Reset", {command_complete(0x03, 0x0c)}, [] { return HW_TEST_BT_reset(); }},
    {"TxOnlyStart",
     {kRfTestConnectionComplete, command_complete(0x0d, 0xfc)},
     [] { return HW_TEST_BT_TxOnlyTest_start(0x04, 1, 2, 3, 4); }},
    {"TxOnlyStartType10",
     {command_complete(0x0d, 0xfc)},
     [] { return HW_TEST_BT_TxOnlyTest_start(0x0a, 1, 2, 3, 4); }},
    {"NonSignalRxStart",
     {kRfTestConnectionComplete, command_complete(0x0d, 0xfc)},
     [] { return HW_TEST_BT_NonSignalRx_start(1, 2, 3, 4); }},
    {"NonSignalRxEnd",
     {{0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
     [] { return HW_TEST_BT_NonSignalRx_end(&report_0, &report_1, &report_2, &report_3); }},
    {"LeTxStart", {command_complete(0x1e, 0x20)}, [] { return HW_TEST_BT_LE_Tx_start(0, 0); }},
    {"LeRxStart", {command_complete(0x1d, 0x20)}, [] { return HW_TEST_BT_LE_Rx_start(0); }},
    {"LeEnhancedRxStart",
     {command_complete(0x33, 0x20)},
     [] { return HW_TEST_BT_LE_Enhanced_Rx_start(0, 2, 0); }},
    {"LeEnhancedTxStart",
     {command_complete(0x34, 0x20)},
     [] { return HW_TEST_BT_LE_Enhanced_Tx_start(0, 255, 0, 3); }},
    {"LeTxEnd",
     {{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x00, 0x00}},
     [] { return HW_TEST_BT_LE_Tx_end(); }},
    {"LeRxEnd",
     {{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x10, 0x00}},
     [] { return HW_TEST_BT_LE_Rx_end(&packets); }},
    {"TestModeEnter",
     {command_complete(0x79, 0xfc), command_complete(0x03, 0x18), command_complete(0x1a, 0x0c),
      command_complete(0x05, 0x0c)},
     [] { return HW_TEST_BT_TestMode_enter(3); },
     true,
     4},
    {"Inquiry",
     {},
     [] { return HW_TEST_BT_Inquiry(testing_support::inquiry_lines::record); },
     true},
};

// A reader started by the operation waits for more once its replies are read.
void queue(const Operation& operation) {
  for (const Bytes& reply : operation.replies) fake::push(reply);
  fake::set_blocking(true);
}

// Closing the controller stops and joins a waiting reader; the controller is opened again.
void reopen() {
  HW_TEST_BT_deinit();
  fake::reset();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
}

std::size_t io_calls() { return fake::traffic().size(); }

class FaultInjection : public LibraryTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(FaultInjection, EachFailedCallEndsTheOperationWithOneErrorLine) {
  const Operation& operation = GetParam();
  queue(operation);
  ASSERT_EQ(operation.call(), 1);
  // A reader's first read is still waiting, so not yet recorded.
  const std::size_t calls = io_calls();
  ASSERT_EQ(calls, operation.commands + operation.replies.size());
  if (operation.starts_reader) reopen();

  for (std::size_t failing = 0; failing < calls; ++failing) {
    SCOPED_TRACE("failing call " + std::to_string(failing));
    forget();
    queue(operation);
    fake::fail_call(failing, EIO);
    EXPECT_EQ(operation.call(), 0);
    const auto errors = logcap::errors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find(" errno 5\n"), std::string::npos) << errors[0];
    EXPECT_EQ(io_calls(), failing + 1);
    EXPECT_TRUE(lines_of("BT_Rx_Thread").empty());
    EXPECT_TRUE(lines_of("BT_Inquiry_Thread").empty());

    // What the controller would still have said is gone with the link's state; the next
    // operation starts clean and works.
    forget();
    fake::push(command_complete(0x03, 0x0c));
    EXPECT_EQ(HW_TEST_BT_reset(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjection, ::testing::ValuesIn(kOperations),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One packet of a reader's stream: what the reader logs on receiving it, and each of its reads
// with the ERROR text that ends the thread when that read fails (empty for the indicator).
struct StreamPacket {
  Bytes bytes;
  std::string received;
  std::vector<std::pair<std::uint32_t, std::string>> reads;
};

// A reader thread, its stream, and how it ends after reading all of it.
struct Reader {
  const char* name;
  std::string label;
  std::function<void()> start;  // on a link whose reads wait
  std::size_t calls_before;     // the starting operation's own transport calls
  std::vector<StreamPacket> stream;
  testing_support::ReaderEnd end;
};
void PrintTo(const Reader& r, std::ostream* out) { *out << r.name; }

const Reader kReaders[] = {
    {"Monitor",
     "BT_Rx_Thread",
     [] {
       testing_support::push_entry_replies();
       ASSERT_EQ(HW_TEST_BT_TestMode_enter(3), 1);
     },
     8,
     {{{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00},
       "Receive HCI event\n",
       {{1, ""}, {2, "Read event header fails\n"}, {4, "Read event param fails\n"}}},
      {{0x02, 0x01, 0x20, 0x02, 0x00, 0xaa, 0xbb},
       "Receive ACL data\n",
       {{1, ""}, {4, "Read ACL header fails\n"}, {2, "Read ACL data fails\n"}}},
      {{0x03, 0x02, 0x00, 0x01, 0xcc},
       "Receive SCO data\n",
       {{1, ""}, {3, "Read SCO header fails\n"}, {1, "Read SCO data fails\n"}}}},
     testing_support::ReaderEnd::kWaiting},
    {"InquiryThread",
     "BT_Inquiry_Thread",
     [] { ASSERT_EQ(HW_TEST_BT_Inquiry(testing_support::inquiry_lines::record), 1); },
     1,
     {{{0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04},
       "Receive HCI event\n",
       {{1, ""}, {2, "Read event header fails\n"}, {4, "Read event param fails\n"}}},
      {{0x04, 0x02, 0x0f, 0x01, 0x56, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x01, 0x00, 0x00, 0x0c, 0x02,
        0x5a, 0x3c, 0x4b},
       "Receive HCI event\n",
       {{1, ""}, {2, "Read event header fails\n"}, {15, "Read event param fails\n"}}},
      {{0x04, 0x01, 0x01, 0x00},
       "Receive HCI event\n",
       {{1, ""}, {2, "Read event header fails\n"}, {1, "Read event param fails\n"}}}},
     testing_support::ReaderEnd::kByItself},
};

class ReaderFaultInjection : public LibraryTest, public ::testing::WithParamInterface<Reader> {};

TEST_P(ReaderFaultInjection, EachFailedReadIsRetriedOrEndsTheThread) {
  using testing_support::concat;
  using testing_support::error_line;
  const Reader& reader = GetParam();
  for (std::size_t packet = 0; packet < reader.stream.size(); ++packet) {
    for (std::size_t read = 0; read < reader.stream[packet].reads.size(); ++read) {
      SCOPED_TRACE("packet " + std::to_string(packet) + ", read " + std::to_string(read));
      const std::string& failure = reader.stream[packet].reads[read].second;
      std::size_t failing = reader.calls_before;  // the transport call that fails
      for (std::size_t p = 0; p < packet; ++p) failing += reader.stream[p].reads.size();
      failing += read;

      fake::set_blocking(true);
      fake::fail_call(failing, ETIMEDOUT);  // a read wait that ended; retried
      reader.start();
      for (const StreamPacket& p : reader.stream) fake::push(p.bytes);

      // What the reader logs and reads up to where it ends or waits for more.
      std::vector<logcap::Line> expected;
      std::vector<std::uint32_t> reads;
      for (std::size_t p = 0; p < reader.stream.size(); ++p) {
        const StreamPacket& current = reader.stream[p];
        if (p == packet && failure.empty()) {
          expected.push_back(error_line(reader.label, "Zero byte read\n"));
          reads.push_back(1);
        }
        if (p == packet && !failure.empty()) {
          expected.push_back(testing_support::debug_line(reader.label, current.received));
          expected.push_back(error_line(reader.label, failure));
          for (std::size_t r = 0; r <= read; ++r) reads.push_back(current.reads[r].first);
          break;
        }
        expected = concat({expected, testing_support::packet_lines(reader.label, current.received,
                                                                   current.bytes)});
        for (const auto& r : current.reads) reads.push_back(r.first);
      }
      const bool waits = failure.empty() && reader.end == testing_support::ReaderEnd::kWaiting;
      if (waits) {
        ASSERT_TRUE(fake::wait_for_blocked_read());
      } else {
        ASSERT_TRUE(fake::wait_for_traffic(reader.calls_before + reads.size()));
      }
      HW_TEST_BT_deinit();
      // A waiting reader's read fails when the controller is handed back; the stop ends it.
      if (waits) {
        expected.push_back(error_line(reader.label, "Zero byte read\n"));
        reads.push_back(1);
      }
      EXPECT_EQ(testing_support::lines_after_trace(reader.label), expected);
      EXPECT_EQ(testing_support::reads_after(reader.calls_before), reads);
      reopen();
      forget();
    }
  }
}

// A read failure that says the link is gone for good ends the reader at once with one ERROR
// line; bytes after it stay unread. Any other failure of the indicator read is retried (above).
TEST_P(ReaderFaultInjection, AReadThatFindsTheLinkGoneEndsTheThreadWithOneLine) {
  const Reader& reader = GetParam();
  const Bytes packet = reader.stream[0].bytes;
  for (const int err : {ECONNRESET, EPIPE, ENOTCONN, EBADF, EIO, ENXIO, ENODEV}) {
    SCOPED_TRACE("errno " + std::to_string(err));
    const std::string gone =
        "Controller link is gone, read fails errno " + std::to_string(err) + "\n";
    fake::set_blocking(true);
    fake::fail_call(reader.calls_before, err);
    reader.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lines_of(reader.label).size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fake::push(packet);
    HW_TEST_BT_deinit();
    EXPECT_EQ(testing_support::lines_after_trace(reader.label),
              std::vector<logcap::Line>{testing_support::error_line(reader.label, gone)});
    EXPECT_EQ(testing_support::reads_after(reader.calls_before), std::vector<std::uint32_t>{1});
    EXPECT_EQ(fake::pending(), packet.size());
    reopen();
    forget();
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderFaultInjection, ::testing::ValuesIn(kReaders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
