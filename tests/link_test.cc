// Opening and closing the controller, the entry trace, and the command exchange through
// HCI Reset: exact traffic, exact log, results and the state left behind.
#include <dlfcn.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "library.h"

namespace {

using fake::Entry;
using logcap::Line;
using namespace testing_support;

const Line kResetUnexpected = {logcap::kError, "BT_HW_TEST ",
                               "HW_TEST_BT_reset: Receive unexpected event\n"};

// The line of the first statement in a library source file that contains the needle.
int source_line(const std::string& file, const std::string& needle) {
  // Reads the source tree when the test runs, so BTHW_SOURCE_DIR must still hold the sources the
  // library was built from. If the file can't be opened, the first getline fails and the search
  // falls through to -1.
  std::ifstream in(std::string(BTHW_SOURCE_DIR) + "/src/" + file);
  std::string text;
  // Counts from 1, as compilers number lines, so the result can be compared with the number in a
  // logged trace.
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.find(needle) != std::string::npos) return number;
  }
  // A needle that is no longer in the source gives a trace such as "HW_TEST_BT_reset #-1". No real
  // trace carries that number, so the comparison fails instead of passing by accident.
  return -1;
}

std::string trace(const std::string& label, int line) {
  return label + " #" + std::to_string(line);
}

// Leaves the controller closed at the start, so that each test can choose what bt_init returns
// before it opens. The Reset tests use LibraryTest instead, and call HW_TEST_BT_reset without
// opening anything themselves.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    logcap::clear();
  }
  void TearDown() override {
    // Closes even after an assertion has ended the test early, so the next test starts from a
    // closed controller. It comes before the fake's reset so that the call it may make is wiped
    // too.
    HW_TEST_BT_deinit();
    fake::reset();
  }
};

TEST_F(Lifecycle, DeinitWithoutInitOnlyReportsTheLibraryUnloaded) {
  HW_TEST_BT_deinit();
  // The entry trace comes first even when nothing is open: it is written before the guard.
  const std::vector<Line> expected = {
      {logcap::kWarn, "BT_HW_TEST ",
       trace("HW_TEST_BT_deinit", source_line("link/lifecycle.cc", "trace_entry(kDeinitLabel)"))},
      {logcap::kError, "BT_HW_TEST ", "HW_TEST_BT_deinit: zel bt library is unloaded!\n"},
  };
  EXPECT_EQ(logcap::lines(), expected);
  EXPECT_TRUE(fake::calls().empty());
}

TEST_F(Lifecycle, InitOpensOnceAndDeinitHandsTheDescriptorBackOnce) {
  // Differs from the 3 that the Reset tests see, so a 9 in bt_restore can only have come from this
  // bt_init.
  fake::set_init_result(9);
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  const std::vector<Line> opened = {
      {logcap::kWarn, "BT_HW_TEST ",
       trace("HW_TEST_BT_init", source_line("link/lifecycle.cc", "trace_entry(kInitLabel)"))},
      {logcap::kDebug, "BT_HW_TEST ", "HW_TEST_BT_init: BT is enabled success\n"},
  };
  EXPECT_EQ(logcap::lines(), opened);

  logcap::clear();
  HW_TEST_BT_deinit();
  ASSERT_EQ(logcap::lines().size(), 1U);
  EXPECT_TRUE(is_entry_trace(logcap::lines()[0], "HW_TEST_BT_deinit"));
  // Clearing the log leaves the fake's call record alone, so bt_init is still entry 0 and
  // bt_restore follows it.
  const auto calls = fake::calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].entry, Entry::kInit);
  EXPECT_EQ(calls[1].entry, Entry::kRestore);
  EXPECT_EQ(calls[1].fd, 9);

  // Closed: a second deinit reports the library unloaded and calls nothing.
  logcap::clear();
  HW_TEST_BT_deinit();
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_deinit: zel bt library is unloaded!\n"});
  EXPECT_EQ(fake::calls().size(), 2U);
}

TEST_F(Lifecycle, PointerVariablesKeepTheEntryPointsAfterDeinit) {
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  HW_TEST_BT_deinit();
  // RTLD_NOLOAD loads nothing: it yields a handle only if the library is still in the process.
  // That handle holds a reference of its own, which dlclose below gives back.
  void* vendor = dlopen("libbluetooth_zel_pure.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(vendor, nullptr);
  for (const char* name : {"bt_init", "bt_restore", "bt_send_data", "bt_receive_data"}) {
    // This is the address of the variable, not of the function, hence the extra dereference before
    // comparing with dlsym.
    void* variable = testing_support::exported_variable(name);
    ASSERT_NE(variable, nullptr) << name;
    EXPECT_EQ(*static_cast<void**>(variable), dlsym(vendor, name)) << name;
  }
  dlclose(vendor);
}

// A loader error the caller left pending is not taken for a missing name.
TEST_F(Lifecycle, InitIgnoresTheCallersStaleLoaderError) {
  // Leaves an error pending on purpose: dlerror is not called here, since reading the error would
  // also clear it.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "bthw_no_such_symbol"), nullptr);
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  EXPECT_TRUE(logcap::errors().empty());
  EXPECT_EQ(dlerror(), nullptr);
}

TEST_F(Lifecycle, NegativeDescriptorClosesTheLibrarySilently) {
  fake::set_init_result(-1);
  EXPECT_EQ(HW_TEST_BT_init(), 0);
  // Only the entry trace: neither a success message nor an error tells of the refusal, so the
  // caller has just the 0 result.
  ASSERT_EQ(logcap::lines().size(), 1U);
  EXPECT_TRUE(is_entry_trace(logcap::lines()[0], "HW_TEST_BT_init"));

  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_reset: zel bt library is unloaded!\n"});
  logcap::clear();
  HW_TEST_BT_deinit();
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_deinit: zel bt library is unloaded!\n"});
  // With no valid descriptor there is nothing to hand back, so bt_restore is not called, either by
  // the failed init or by the later deinit.
  EXPECT_EQ(fake::calls().size(), 1U);  // bt_init only
}

// The boundary of the sign check: -1 is refused above, 0 is accepted and must reach the transport
// calls unchanged.
TEST_F(Lifecycle, DescriptorZeroIsValid) {
  fake::set_init_result(0);
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  for (const fake::Call& call : fake::calls()) {
    // bt_init is left out because it produces the descriptor rather than receiving it; the send
    // and the receive remain.
    if (call.entry != Entry::kInit) {
      EXPECT_EQ(call.fd, 0);
    }
  }
}

// A second open while open first closes the first controller as a close would: its descriptor
// is handed back, then the library opens again and uses the new one.
TEST_F(Lifecycle, SecondInitClosesTheFirstControllerThenOpensAgain) {
  fake::set_init_result(4);
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  fake::set_init_result(7);
  logcap::clear();
  ASSERT_EQ(HW_TEST_BT_init(), 1);
  EXPECT_TRUE(logcap::errors().empty());
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  ASSERT_EQ(HW_TEST_BT_reset(), 1);
  HW_TEST_BT_deinit();
  const auto calls = fake::calls();
  // In order: init, restore of 4, init, the send and receive of the reset on 7, restore of 7.
  ASSERT_EQ(calls.size(), 6U);
  EXPECT_EQ(calls[0].entry, Entry::kInit);
  EXPECT_EQ(calls[1].entry, Entry::kRestore);
  EXPECT_EQ(calls[1].fd, 4);
  EXPECT_EQ(calls[2].entry, Entry::kInit);
  EXPECT_EQ(calls[3].fd, 7);
  EXPECT_EQ(calls[4].fd, 7);
  EXPECT_EQ(calls[5].entry, Entry::kRestore);
  EXPECT_EQ(calls[5].fd, 7);
}

using Reset = LibraryTest;

TEST_F(Reset, SuccessWritesResetReadsCommandCompleteAndLogsFourteenMessages) {
  // Queued before the call because the reset sends and reads within one call. The last byte is the
  // status, and the 0x03, 0x0c before it repeat the opcode bytes of the command.
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);

  const auto calls = fake::calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].entry, Entry::kSend);
  EXPECT_EQ(calls[0].fd, 3);
  EXPECT_EQ(calls[0].bytes, (Bytes{0x01, 0x03, 0x0c, 0x00}));
  EXPECT_EQ(calls[1].entry, Entry::kReceive);
  EXPECT_EQ(calls[1].fd, 3);
  // The whole event is asked for in a single read of seven bytes, not header first and parameters
  // after.
  EXPECT_EQ(calls[1].length, 7U);

  std::vector<Line> expected = {
      {logcap::kWarn, "BT_HW_TEST ",
       trace("HW_TEST_BT_reset", source_line("link/reset.cc", "begin(kResetLabel)"))}};
  for (const auto& part :
       {dump_lines("HW_TEST_BT_reset", "write", {0x01, 0x03, 0x0c, 0x00}),
        dump_lines("HW_TEST_BT_reset", "read", {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00})}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(logcap::lines(), expected);
  // One trace, five lines for the four bytes written and eight for the seven bytes read: 1 + 5 + 8
  // = 14.
  EXPECT_EQ(expected.size(), 14U);
}

// The name becomes part of the test's name, so it must be unique and made of characters GoogleTest
// accepts there.
struct WrongReply {
  const char* name;
  Bytes reply;
};

class ResetWrongReply : public LibraryTest, public ::testing::WithParamInterface<WrongReply> {};

// Every one of the seven bytes counts, and no other event is skipped while waiting.
TEST_P(ResetWrongReply, FailsAfterDumpingTheWholeReply) {
  fake::push(GetParam().reply);
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  const auto lines = logcap::lines();
  // The fourteen lines of a successful exchange plus the error. Stopping here on a shorter log
  // also keeps the comparison below within bounds.
  ASSERT_EQ(lines.size(), 15U);
  const auto read = dump_lines("HW_TEST_BT_reset", "read", GetParam().reply);
  // The read dump starts at index 6, after the trace and the five lines of the write dump.
  EXPECT_TRUE(std::equal(read.begin(), read.end(), lines.begin() + 6));
  EXPECT_EQ(lines.back(), kResetUnexpected);
  EXPECT_EQ(logcap::errors().size(), 1U);
}

// Each reply is seven bytes long, so the read itself succeeds and only the comparison can fail.
// Four of them differ from the good reply in a single byte; CommandStatusFirst is a different
// event altogether.
INSTANTIATE_TEST_SUITE_P(
    Replies, ResetWrongReply,
    ::testing::Values(WrongReply{"StatusNotSuccess", {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x01}},
                      WrongReply{"TwoCommandPackets", {0x04, 0x0e, 0x04, 0x02, 0x03, 0x0c, 0x00}},
                      WrongReply{"OtherOpcode", {0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00}},
                      WrongReply{"CommandStatusFirst", {0x04, 0x0f, 0x04, 0x00, 0x01, 0x03, 0x0c}},
                      WrongReply{"AclPacket", {0x02, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Reset, SendFailureLogsErrnoAndNeitherDumpsNorReads) {
  // Call 0 is the send. EIO is 5 on Linux, the number expected in the message.
  fake::fail_call(0, EIO);
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  const auto lines = logcap::lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1], (Line{logcap::kError, "BT_HW_TEST ",
                            "HW_TEST_BT_reset: Send HCI reset command fails errno 5\n"}));
  EXPECT_EQ(fake::traffic().size(), 1U);
}

TEST_F(Reset, ReceiveFailureLogsErrnoAfterTheWriteDump) {
  fake::push_failure(ETIMEDOUT);
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  const auto lines = logcap::lines();
  // The trace, five lines of write dump and the error: 1 + 5 + 1 = 7. No read dump appears, as no
  // reply arrived.
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(lines[1].text, "HW_TEST_BT_reset: write:\n");
  EXPECT_EQ(lines.back(),
            (Line{logcap::kError, "BT_HW_TEST ",
                  "HW_TEST_BT_reset: Receive command complete event fails errno 110\n"}));
}

// Only the sign of a transport result counts.
TEST_F(Reset, ZeroResultsCountAsComplete) {
  // Zero is neither the four bytes sent nor the seven read, so a check of the byte count would
  // fail here. The reply is still delivered and compared.
  fake::set_send_result(0);
  fake::set_receive_result(0);
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_TRUE(logcap::errors().empty());
}

TEST_F(Reset, BytesOfALongerEventStayOnTheLink) {
  // Declared up front because this test ends with bytes still queued.
  testing_support::allow_unread_bytes();
  fake::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00, 0xaa, 0xbb});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  // Nine bytes pushed less the seven read leaves 0xaa and 0xbb for whichever read comes next.
  EXPECT_EQ(fake::pending(), 2U);
}

// Uses no fixture, so nothing opens the controller first. It relies on earlier tests in the same
// process having closed it.
TEST(ResetClosed, BeforeInitLogsTheUnloadedGuardAndCallsNothing) {
  fake::reset();
  logcap::clear();
  EXPECT_EQ(HW_TEST_BT_reset(), 0);
  const auto lines = logcap::lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_entry_trace(lines[0], "HW_TEST_BT_reset"));
  EXPECT_EQ(lines[1], (Line{logcap::kError, "BT_HW_TEST ",
                            "HW_TEST_BT_reset: zel bt library is unloaded!\n"}));
  EXPECT_TRUE(fake::calls().empty());
}

}  // namespace
