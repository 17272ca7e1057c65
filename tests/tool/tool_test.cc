// bt-hw-test run as a process against the embedded simulated controller: what each subcommand
// prints and how it exits, its JSON read back, usage errors, Ctrl-C in test mode, a controller
// that refuses commands, and the windowed LE packet count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "btvirt_server.h"
#include "tool_support.h"

namespace tool_test {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// A value that does not fit its field, or is no number, is a usage error: exit status 2, a
// message naming the option, and nothing sent to the controller.

struct UsageCase {
  std::vector<std::string> arguments;
  std::string message;
};

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, ExitsWithTwoAndSaysWhyWithoutTouchingTheController) {
  const auto outcome = run(GetParam().arguments);
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(contains(outcome.err, GetParam().message)) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(log_lines(outcome.err).empty()) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageError,
    ::testing::Values(
        UsageCase{{"le-rx", "-c", "256"},
                  "--channel: 256 does not fit this 8-bit field: the largest value is 255 (0xFF)"},
        UsageCase{{"le-tx", "-c", "0x100"}, "0x100 does not fit this 8-bit field"},
        UsageCase{{"le-tx", "-c", "1", "--payload", "0x1FF"}, "--payload: 0x1FF does not fit"},
        UsageCase{{"tx-only", "--bytes-13-14", "65536"},
                  "65536 does not fit this 16-bit field: the largest value is 65535 (0xFFFF)"},
        UsageCase{{"tx-only", "--bytes-13-14", "0x10000"}, "0x10000 does not fit this 16-bit"},
        UsageCase{{"tx-only", "-t", "300"}, "--test-type: 300 does not fit this 8-bit field"},
        UsageCase{{"nonsignal-rx", "--bytes-21-24", "4294967296"},
                  "4294967296 does not fit this 32-bit field"},
        UsageCase{{"nonsignal-rx", "--byte-9", "99999999999999999999999"},
                  "99999999999999999999999 does not fit this 8-bit field"},
        UsageCase{{"test-mode", "-p", "0x100000000"}, "does not fit this 32-bit field"},
        UsageCase{{"le-rx", "-c", "abc"}, "'abc' is not a number"},
        UsageCase{{"le-rx", "-c", "-1"}, "'-1' is not a number"},
        UsageCase{{"le-rx", "-c", "1.5"}, "'1.5' is not a number"},
        UsageCase{{"le-rx", "-c", "0x"}, "'0x' is not a number"},
        UsageCase{{"le-rx", "-c", "0x1g"}, "'0x1g' is not a number"},
        UsageCase{{"le-rx", "-c", " 5"}, "' 5' is not a number"},
        UsageCase{{"le-rx", "-c", "+5"}, "'+5' is not a number"},
        UsageCase{{"le-rx"}, "--channel is required"},
        UsageCase{{"le-rx", "-c", "1", "-d", "ten"}, "'ten' is not a number of seconds"},
        UsageCase{{"le-rx", "-c", "1", "-d", "1e3"}, "'1e3' is not a number of seconds"},
        UsageCase{{"le-rx", "-c", "1", "--window", "41"}, "longer than the largest accepted, 40 s"},
        UsageCase{{"le-rx", "-c", "1", "--window", "0"},
                  "--window: 0 s is shorter than the smallest accepted, 1 s"},
        // Millions of windows, each a start and an end, and a count overflowing its type.
        UsageCase{{"le-rx", "-c", "1", "--window", "0.00000001"},
                  "--window: 0.00000001 s is shorter than the smallest accepted, 1 s"},
        UsageCase{{"le-rx", "-c", "1", "-d", "0x1p-3"}, "'0x1p-3' is not a number of seconds"},
        UsageCase{{"le-rx", "-c", "1", "-d", " 0.5"}, "' 0.5' is not a number of seconds"},
        UsageCase{{"le-rx", "-c", "1", "-d", "0.5 "}, "'0.5 ' is not a number of seconds"},
        UsageCase{{"le-rx", "-c", "1", "-e", "0"}, "0 packets gives no error rate"},
        UsageCase{{"le-rx", "-c", "1", "-e", "5", "--expected-rate", "5"},
                  "--expected excludes --expected-rate"},
        UsageCase{{"le-rx", "-c", "1", "--expected-rate", "0"}, "--expected-rate"},
        UsageCase{{"le-rx", "-c", "1", "--marginal-per", "0.1"},
                  "--marginal-per requires --expected or --expected-rate"},
        UsageCase{{"inquiry", "--min-devices", "x"}, "--min-devices: 'x' is not a number"},
        UsageCase{{"le-rx", "-c", "1", "--phy", "3m"},
                  "--phy: '3m' is not a PHY: 1m, 2m, coded or coded-s2"},
        UsageCase{{"le-tx", "-c", "1", "--phy", "S8"}, "--phy: 'S8' is not a PHY"},
        UsageCase{{"le-rx", "-c", "1", "--modulation", "fast"},
                  "--modulation: 'fast' is not a modulation index: standard or stable"},
        UsageCase{{"le-tx", "-c", "1", "--length", "256"},
                  "--length: 256 does not fit this 8-bit field"},
        // The longest window follows the packet interval: 240 s at 3750 us, 160 s at 2500 us.
        UsageCase{{"le-rx", "-c", "1", "--phy", "coded", "--window", "241"},
                  "241 s is longer than the largest accepted, 240 s: at one packet per 3750 us "
                  "the 16-bit count wraps after 245.76 s"},
        UsageCase{{"le-rx", "-c", "1", "--window", "161", "--length", "255"},
                  "longer than the largest accepted, 160 s"},
        UsageCase{{"run", "--channels", "0,300"}, "--channels: 300 does not fit this 8-bit"},
        UsageCase{{}, "a subcommand is required: reset, tx-only, nonsignal-rx, test-mode"},
        UsageCase{{"bogus"}, "The following argument was not expected: bogus"},
        UsageCase{{"reset", "extra"}, "extra"}));

// Decimal and 0x hex both reach the wire unchanged, at the positions the library gives them.
struct WireCase {
  std::vector<std::string> arguments;
  std::string label;  // the library operation that writes the command
  Bytes command;
};

class ArgumentsOnTheWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(ArgumentsOnTheWire, ReachTheCommandBytes) {
  auto arguments = GetParam().arguments;
  arguments.insert(arguments.begin(), "-vv");
  const auto outcome = run(arguments);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const auto dumps = written(outcome.err, GetParam().label);
  ASSERT_FALSE(dumps.empty()) << outcome.err;
  EXPECT_EQ(dumps.front(), GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ArgumentsOnTheWire,
    ::testing::Values(
        // LE Transmitter Test: channel, 37 bytes of test data, payload type.
        WireCase{{"le-tx", "-c", "0x27", "--payload", "2", "-d", "0"},
                 "HW_TEST_BT_LE_Tx_start",
                 {0x01, 0x1e, 0x20, 0x03, 0x27, 0x25, 0x02}},
        WireCase{{"le-tx", "--channel", "39", "--payload", "0X02", "-d", "0"},
                 "HW_TEST_BT_LE_Tx_start",
                 {0x01, 0x1e, 0x20, 0x03, 0x27, 0x25, 0x02}},
        // LE Receiver Test on channel 19; a leading zero is still decimal.
        WireCase{{"le-rx", "-c", "019", "-d", "0"},
                 "HW_TEST_BT_LE_Rx_start",
                 {0x01, 0x1d, 0x20, 0x01, 0x13}},
        // LE enhanced transmitter test: channel, length, payload type, PHY; a PHY or a length
        // alone chooses it, with LE 1M and 37 bytes for the other.
        WireCase{{"le-tx", "-c", "19", "--phy", "1m", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Tx_start",
                 {0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x00, 0x01}},
        WireCase{
            {"le-tx", "-c", "19", "--phy", "2m", "--length", "255", "--payload", "2", "-d", "0"},
            "HW_TEST_BT_LE_Enhanced_Tx_start",
            {0x01, 0x34, 0x20, 0x04, 0x13, 0xff, 0x02, 0x02}},
        WireCase{{"le-tx", "-c", "0", "--phy", "coded", "--length", "0", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Tx_start",
                 {0x01, 0x34, 0x20, 0x04, 0x00, 0x00, 0x00, 0x03}},
        WireCase{{"le-tx", "-c", "0x27", "--phy", "coded-s2", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Tx_start",
                 {0x01, 0x34, 0x20, 0x04, 0x27, 0x25, 0x00, 0x04}},
        WireCase{{"le-tx", "-c", "1", "--length", "0x80", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Tx_start",
                 {0x01, 0x34, 0x20, 0x04, 0x01, 0x80, 0x00, 0x01}},
        // LE enhanced receiver test: channel, PHY (LE Coded for either coding), modulation index.
        WireCase{{"le-rx", "-c", "19", "--phy", "2m", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Rx_start",
                 {0x01, 0x33, 0x20, 0x03, 0x13, 0x02, 0x00}},
        WireCase{{"le-rx", "-c", "19", "--phy", "coded", "--modulation", "stable", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Rx_start",
                 {0x01, 0x33, 0x20, 0x03, 0x13, 0x03, 0x01}},
        WireCase{{"le-rx", "-c", "19", "--phy", "coded-s2", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Rx_start",
                 {0x01, 0x33, 0x20, 0x03, 0x13, 0x03, 0x00}},
        WireCase{{"le-rx", "-c", "19", "--modulation", "stable", "-d", "0"},
                 "HW_TEST_BT_LE_Enhanced_Rx_start",
                 {0x01, 0x33, 0x20, 0x03, 0x13, 0x01, 0x01}},
        // The tester's length alone changes only the counting, not the command.
        WireCase{{"le-rx", "-c", "19", "--length", "255", "-d", "0"},
                 "HW_TEST_BT_LE_Rx_start",
                 {0x01, 0x1d, 0x20, 0x01, 0x13}},
        // Vendor RF test, Tx form: test type 10, bytes 7, 8, 12, then 300 low byte first.
        WireCase{
            {"tx-only", "-t", "0x0a", "--byte-7", "1", "--byte-8", "0x22", "--byte-12", "255",
             "--bytes-13-14", "300", "-d", "0"},
            "HW_TEST_BT_TxOnlyTest_start",
            {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, 0x0a, 0x01, 0x22, 0x00, 0x00, 0x01, 0xff, 0x2c,
             0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        WireCase{
            {"tx-only", "--bytes-13-14", "0xFFFF", "-d", "0"},
            "HW_TEST_BT_TxOnlyTest_start",
            {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xff,
             0xff, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Vendor RF test, Non-Signal-Rx form: bytes 5, 9, 12, then the 32-bit field most
        // significant byte first.
        WireCase{
            {"nonsignal-rx", "--byte-5", "5", "--byte-9", "0x09", "--byte-12", "12",
             "--bytes-21-24", "0x11223344", "-d", "0"},
            "HW_TEST_BT_NonSignalRx_start",
            {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x05, 0x0b, 0x00, 0x00, 0x09, 0x00, 0x01, 0x0c, 0x00,
             0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00}},
        WireCase{
            {"nonsignal-rx", "--bytes-21-24", "4294967295", "-d", "0"},
            "HW_TEST_BT_NonSignalRx_start",
            {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
             0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00}}));

// ---------------------------------------------------------------------------------------------
// Each subcommand against the simulated controller.

TEST(Subcommand, ResetPrintsOkAndExitsZero) {
  const auto outcome = run({"reset"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "reset: ok\n");

  const auto json = run({"--json", "reset"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(json_lines(json.out),
            std::vector<Json>{Json::parse(
                R"({"op":"reset","ok":true,"status":"passed","skipped":false,"error":null,)"
                R"("diagnosis":null,"library_errors":[],"idle_reads":0})")});
}

TEST(Subcommand, TxOnlyRunsForItsDurationAndEchoesItsArguments) {
  const auto outcome =
      run({"--json", "tx-only", "-t", "4", "--byte-7", "7", "--bytes-13-14", "0x1234", "-d", "2"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  Json result = result_of(outcome);
  EXPECT_EQ(result["op"], "tx-only");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["test_type"], 4);
  EXPECT_EQ(result["byte_7"], 7);
  EXPECT_EQ(result["bytes_13_14"], 0x1234);
  EXPECT_GE(result["duration_s"].get<double>(), 2.0);
  EXPECT_EQ(result["interrupted"], false);
}

TEST(Subcommand, NonSignalRxPrintsTheFourReportValuesWithTheRatesScaled) {
  const auto outcome = run({"--json", "nonsignal-rx", "-d", "4"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  Json result = result_of(outcome);
  EXPECT_EQ(result["ok"], true);
  // The simulator receives a packet per 1.25 ms, loses one in 500 and reports the loss in
  // millionths, which the library hands over divided by a million.
  const auto received = result["report_0"].get<double>();
  EXPECT_GT(received, 0.9 * 4 / 0.00125);
  EXPECT_LT(received, 2.0 * 4 / 0.00125);
  EXPECT_NEAR(result["report_1"].get<double>(), 0.002, 0.0005);
  EXPECT_GT(result["report_2"].get<double>(), 0);
  EXPECT_NEAR(result["report_3"].get<double>(), 0.0001, 0.00002);

  const auto readable = run({"nonsignal-rx", "-d", "1"});
  EXPECT_EQ(readable.exit_status, 0);
  // The simulated controller's report values by name.
  EXPECT_TRUE(contains(readable.out, "nonsignal-rx: ok, ")) << readable.out;
  // Its two rates as every view shows a fraction: in per cent (about 0.2 % and 0.01 %, from a
  // second's few hundred packets).
  std::smatch rates;
  ASSERT_TRUE(std::regex_search(
      readable.out, rates,
      std::regex(
          R"re( packets, packet error rate (\S+) %, \d+ bit errors, bit error rate (\S+) % )re")))
      << readable.out;
  EXPECT_NEAR(std::stod(rates[1]), 0.5, 0.5) << readable.out;
  EXPECT_NEAR(std::stod(rates[2]), 0.05, 0.05) << readable.out;
  EXPECT_EQ(result["report_names"], Json::parse(R"(["packets", "packet error rate", "bit errors",)"
                                                R"( "bit error rate"])"));
}

TEST(Subcommand, LeTxRunsOnItsChannel) {
  const auto outcome = run({"le-tx", "-c", "0x13", "--payload", "1", "-d", "1"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(contains(outcome.out, "le-tx: ok, channel 19, payload 0x01 for ")) << outcome.out;
}

TEST(Subcommand, LeRxCountsPacketsAndTheirRate) {
  const auto outcome = run({"--json", "le-rx", "-c", "0", "-d", "5"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  Json result = result_of(outcome);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["windows"], 1);
  // One packet per 625 us.
  EXPECT_GT(result["packets"].get<double>(), 7500);
  EXPECT_LT(result["packets"].get<double>(), 12000);
  EXPECT_NEAR(result["packets_per_s"].get<double>(), 1600, 80);
  EXPECT_FALSE(result.contains("packet_error_rate"));
}

TEST(Subcommand, LeRxGivesThePacketErrorRateAgainstWhatTheTesterSent) {
  const auto outcome = run({"--json", "le-rx", "-c", "0", "-d", "5", "-e", "10000"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  Json result = result_of(outcome);
  const double packets = result["packets"].get<double>();
  EXPECT_EQ(result["expected"], 10000);
  EXPECT_NEAR(result["packet_error_rate"].get<double>(), (10000 - packets) / 10000, 1e-6);
  const auto readable = run({"le-rx", "-c", "0", "-d", "5", "-e", "10000"});
  // The rate in the one form of a fraction every view shows: "19.58 %", not "19.580 %".
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(
      readable.out, shown,
      std::regex(R"re( (\d+) packets in .* packet error rate (.*) of 10000 sent)re")))
      << readable.out;
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.6g %%", (10000 - std::stod(shown[1])) / 10000 * 100);
  EXPECT_EQ(shown[2], expected) << readable.out;
}

// The controller's count is 16 bits and wraps after 40.96 s at one packet per 625 us; a longer
// test is counted in windows below that and summed, and says so.
TEST(Subcommand, LeRxLongerThanTheCountWrapIsCountedInWindowsAndSummed) {
  const auto outcome = run({"--json", "le-rx", "-c", "5", "-d", "100"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  Json result = result_of(outcome);
  EXPECT_EQ(result["windows"], 4);
  EXPECT_EQ(result["window_s"], 25.0);
  // About 160000 packets, which a single 16-bit count could never show.
  const double packets = result["packets"].get<double>();
  EXPECT_GT(packets, 150000);
  EXPECT_LT(packets, 180000);
  EXPECT_NEAR(result["packets_per_s"].get<double>(), 1600, 80);
  EXPECT_NEAR(packets / result["duration_s"].get<double>(), result["packets_per_s"].get<double>(),
              1);

  const auto readable = run({"le-rx", "-c", "5", "-d", "100"});
  EXPECT_TRUE(contains(readable.out, "4 windows of 25.0 s summed, as the 16-bit count wraps"))
      << readable.out;
  // A window of at most 40 s: three of 33.3 s, each a start and an end on the wire.
  const auto verbose = run({"-vv", "le-rx", "-c", "5", "-d", "100", "--window", "40"});
  EXPECT_EQ(written(verbose.err, "HW_TEST_BT_LE_Rx_start").size(), 3u);
  EXPECT_EQ(written(verbose.err, "HW_TEST_BT_LE_Rx_end").size(), 3u);
}

// A window that ran past the wrap, whatever made it long (here the station stopped for 30 s of
// controller time inside a 40 s window), has a count that may have wrapped: ERROR, never a
// count taken as it reads.
TEST(Subcommand, LeRxWindowThatRanPastTheCountWrapIsAnError) {
  RunOptions options = fast();
  options.signal_when = R"({"op":"station")";
  options.signals = {{0.15, SIGSTOP}, {0.45, SIGCONT}};
  const auto outcome =
      run_tool({"--json", "le-rx", "-c", "5", "-d", "40", "--window", "40"}, options);
  ASSERT_EQ(outcome.signals_sent, 2u);
  EXPECT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  const Json result = result_of(outcome);
  EXPECT_EQ(result["ok"], false) << outcome.out;
  EXPECT_TRUE(contains(result["error"].dump(), "past the 16-bit count's wrap after 40.96 s"))
      << outcome.out;
}

// On each PHY the count follows the tester's packet interval (37-byte payloads from the
// simulated tester, LE Coded at S=8): packets = seconds / interval, within the time the exchanges
// take; and the windows follow it too, at most 30 s per 625 us of interval by default.
struct PhyCountCase {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::int64_t interval_us;
  int windows;
  double window_s;
};

class LeRxOnEachPhy : public ::testing::TestWithParam<PhyCountCase> {};

TEST_P(LeRxOnEachPhy, CountsOnePacketPerIntervalInWindowsBelowTheWrap) {
  const PhyCountCase& c = GetParam();
  std::vector<std::string> arguments = {"--json", "le-rx", "-c", "19"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const auto outcome = run(arguments, c.environment);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const Json result = result_of(outcome);
  EXPECT_EQ(result["packet_interval_us"], c.interval_us);
  EXPECT_EQ(result["windows"], c.windows);
  EXPECT_EQ(result["window_s"], c.window_s);
  const double seconds = result["duration_s"].get<double>();
  const double expected = seconds * 1e6 / static_cast<double>(c.interval_us);
  // The count starts and stops inside the exchanges, a few simulated milliseconds each.
  EXPECT_NEAR(result["packets"].get<double>(), expected, expected * 0.03 + 2 * c.windows)
      << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(
    Phys, LeRxOnEachPhy,
    ::testing::Values(
        PhyCountCase{{"--phy", "1m", "-d", "100"}, {}, 625, 4, 25.0},
        PhyCountCase{{"--phy", "2m", "-d", "20"}, {}, 625, 1, 20.0},
        PhyCountCase{{"--phy", "coded", "-d", "300"}, {}, 3750, 2, 150.0},
        PhyCountCase{{"--phy", "coded", "-d", "20", "--window", "5"}, {}, 3750, 4, 5.0},
        // The tester's longest payloads: 1875 us apart on LE 2M, windows of up to 90 s.
        PhyCountCase{{"--phy", "2m", "--length", "255", "-d", "100"},
                     {"BTHW_TRANSPORT=sim:le-long-packets"},
                     1875,
                     2,
                     50.0}),
    [](const auto& param_info) {
      std::string name;
      for (const auto& word : param_info.param.arguments) {
        for (const char ch : word) {
          if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
        }
      }
      return name;
    });

TEST(Subcommand, LeTxOnAPhySaysWhatItSent) {
  const auto outcome = run({"le-tx", "-c", "19", "--phy", "coded-s2", "--length", "255"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(
      contains(outcome.out, "le-tx: ok, channel 19, LE Coded S=2, 255 bytes, payload 0x00 "))
      << outcome.out;
  const auto json = run({"--json", "le-tx", "-c", "19", "--phy", "2m"});
  const Json result = result_of(json);
  EXPECT_EQ(result["phy"], "2m");
  EXPECT_EQ(result["length"], 37);
  // The first-generation test names neither.
  const Json first = result_of(run({"--json", "le-tx", "-c", "19"}));
  EXPECT_FALSE(first.contains("phy"));
  EXPECT_FALSE(first.contains("length"));
}

// A controller without LE Coded or long payloads refuses them; the tool says which call failed.
TEST(Failure, AControllerWithoutTheCodedPhyFailsItsTestsWithStatusOne) {
  const std::vector<std::string> sim = {"BTHW_TRANSPORT=sim:le-no-coded"};
  const auto rx = run({"le-rx", "-c", "19", "--phy", "coded", "-d", "1"}, sim);
  EXPECT_EQ(rx.exit_status, 1);
  EXPECT_EQ(rx.out,
            "le-rx: FAILED: controller refused HCI_LE_Receiver_Test [v2]: Unsupported Feature or "
            "Parameter Value (0x11) (HW_TEST_BT_LE_Enhanced_Rx_start returned 0)\n");
  const auto tx = run({"le-tx", "-c", "19", "--phy", "2m", "--length", "255", "-d", "0"}, sim);
  EXPECT_EQ(tx.exit_status, 1);
  EXPECT_EQ(tx.out,
            "le-tx: FAILED: controller refused HCI_LE_Transmitter_Test [v2]: Unsupported Feature "
            "or Parameter Value (0x11) (HW_TEST_BT_LE_Enhanced_Tx_start returned 0)\n");
  // The library's ERROR line, under the result.
  EXPECT_TRUE(contains(tx.err, "    HW_TEST_BT_LE_Enhanced_Tx_start: Receive unexpected event\n"))
      << tx.err;
  EXPECT_EQ(run({"le-rx", "-c", "19", "--phy", "2m", "-d", "1"}, sim).exit_status, 0);
}

TEST(Subcommand, LeRxWithinOneWindowSendsOneStartAndOneEnd) {
  const auto outcome = run({"-vv", "le-rx", "-c", "5", "-d", "30"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(written(outcome.err, "HW_TEST_BT_LE_Rx_start").size(), 1u);
  EXPECT_FALSE(contains(outcome.out, "windows")) << outcome.out;
}

// ---------------------------------------------------------------------------------------------
// The sequence.

TEST(Sequence, RunPrintsAPassingTableAndExitsZero) {
  const auto outcome = run({"run"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const auto lines = lines_of(outcome.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().rfind("step", 0), 0u);
  for (const char* row : {"reset", "tx-only", "nonsignal-rx", "le-tx ch 0", "le-rx ch 19",
                          "le-rx ch 39", "le-rx ch 19 2m", "inquiry", "test-mode"}) {
    bool found = false;
    for (const auto& line : lines) {
      if (line.rfind(row, 0) == 0 && contains(line, " PASS")) found = true;
    }
    EXPECT_TRUE(found) << row << " does not pass in:\n" << outcome.out;
  }
  EXPECT_EQ(lines.back(),
            "default: PASS (12 passed, 0 marginal, 0 failed, 0 errors, 0 aborted, 0 skipped)");
}

// run is the shipped default plan: the command line's settings reach every step they concern;
// the LE 2M receiver step, moved to the channels given, keeps its PHY in its names.
TEST(Sequence, RunWithJsonGivesOneObjectPerStepAndASummary) {
  const auto outcome = run({"--json", "run", "--channels", "0x00,0x27", "-d", "0.5"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  std::vector<std::string> steps;
  for (const auto& object : json_lines(outcome.out)) {
    if (!object.contains("step")) continue;
    steps.push_back(object["step"]);
    EXPECT_EQ(object["verdict"], "PASS") << object.dump();
    if (object["op"] == "le-rx" || object["op"] == "le-tx") {
      EXPECT_EQ(object["arguments"]["duration_s"], 0.5) << object.dump();
    }
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"reset", "tx-only", "nonsignal-rx", "le-tx ch 0",
                                      "le-tx ch 39", "le-rx ch 0", "le-rx ch 39", "le-rx ch 0 2m",
                                      "le-rx ch 39 2m", "inquiry", "test-mode"}));
  const Json summary = json_lines(outcome.out).back();
  EXPECT_EQ(summary["op"], "run");
  EXPECT_EQ(summary["verdict"], "PASS");
  EXPECT_EQ(summary["passed"], 11);
  EXPECT_EQ(summary["skipped"], 0);
}

// ---------------------------------------------------------------------------------------------
// A controller that refuses commands, and one that cannot be reached.

TEST(Failure, AControllerWithoutTheVendorCommandsFailsTheClassicTestsWithStatusOne) {
  const auto outcome = run({"tx-only", "-d", "0"}, {"BTHW_TRANSPORT=sim:foreign"});
  EXPECT_EQ(outcome.exit_status, 1);
  // What the controller answered, though the library's read timed out and dropped it.
  EXPECT_EQ(outcome.out,
            "tx-only: FAILED: vendor RF test command unknown to this controller (0x01): not a "
            "controller of this vendor (HW_TEST_BT_TxOnlyTest_start returned 0)\n");
  // The library's own ERROR line, under the result.
  EXPECT_EQ(outcome.err,
            "    HW_TEST_BT_TxOnlyTest_start: Receive connection complete event fails errno 110\n");
}

TEST(Failure, TheSequenceGoesOnAfterARefusedStepAndExitsThreeForItsErrors) {
  const auto outcome = run({"--json", "run"}, {"BTHW_TRANSPORT=sim:foreign"});
  EXPECT_EQ(outcome.exit_status, 3);
  std::map<std::string, std::string> verdict;
  for (const auto& object : json_lines(outcome.out)) {
    if (object.contains("step")) verdict[object["step"]] = object["verdict"];
  }
  EXPECT_EQ(verdict["tx-only"], "ERROR");
  EXPECT_EQ(verdict["nonsignal-rx"], "ERROR");
  // The vendor set Tx power command opens test mode.
  EXPECT_EQ(verdict["test-mode"], "ERROR");
  // It does not list the LE test commands: those steps cannot judge the unit.
  EXPECT_EQ(verdict["le-rx ch 19"], "ERROR");
  EXPECT_EQ(verdict["le-rx ch 19 2m"], "ERROR");
  // The standard commands still pass.
  EXPECT_EQ(verdict["reset"], "PASS");
  EXPECT_EQ(verdict["inquiry"], "PASS");
  const Json summary = json_lines(outcome.out).back();
  EXPECT_EQ(summary["verdict"], "ERROR");
  EXPECT_EQ(summary["passed"], 2);
  EXPECT_EQ(summary["errors"], 10);
  EXPECT_EQ(summary["skipped"], 0);
}

TEST(Failure, AControllerThatCannotBeOpenedFailsWithStatusOne) {
  const auto outcome = run({"reset"}, {"BTHW_TRANSPORT=unix:/nonexistent/bt-hw-test.sock"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out,
            "reset: FAILED: cannot open the controller: ENOENT (2): nothing serves "
            "/nonexistent/bt-hw-test.sock (for BlueZ's virtual controller: scripts/btvirt.sh "
            "start, then unix:/tmp/bt-server-bredr)\n");

  const auto sequence = run({"run"}, {"BTHW_TRANSPORT=unix:/nonexistent/bt-hw-test.sock"});
  EXPECT_EQ(sequence.exit_status, 3);
  EXPECT_TRUE(contains(sequence.out,
                       "default: ERROR (0 passed, 0 marginal, 0 failed, 1 errors, "
                       "0 aborted, 11 skipped)"))
      << sequence.out;
}

TEST(Failure, AKernelControllerOnAKernelWithoutBluetoothNamesTheFix) {
  const int probe = ::socket(31, SOCK_RAW | SOCK_CLOEXEC, 1);  // AF_BLUETOOTH, BTPROTO_HCI
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this kernel has Bluetooth sockets";
  }
  const auto outcome = run({"--transport", "hci:hci0", "reset"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "reset: FAILED: cannot open the controller: EAFNOSUPPORT (97)\n");
  EXPECT_TRUE(contains(outcome.err,
                       "libbluetooth_zel_pure: cannot open hci0: this kernel has no Bluetooth "
                       "sockets (AF_BLUETOOTH)"))
      << outcome.err;
}

TEST(Failure, AVendorLibraryThatCannotBeLoadedFailsWithStatusOne) {
  const auto outcome = run({"--vendor-library", "/nonexistent/libvendor.so", "reset"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_TRUE(contains(outcome.err, "cannot load the vendor transport /nonexistent/libvendor.so"))
      << outcome.err;
}

// BlueZ's virtual controller knows the standard commands but none of the vendor ones.
TEST(Failure, BluezVirtualControllerRefusesTheVendorCommands) {
  const std::string socket = btvirt::socket_path();
  if (!btvirt::serving(socket)) GTEST_SKIP() << btvirt::not_serving_reason(socket);
  const std::vector<std::string> environment = {"BTHW_TRANSPORT=unix:" + socket,
                                                "BTHW_TRANSPORT_TIMEOUT_MS=1000"};
  const auto reset = run({"reset"}, environment);
  EXPECT_EQ(reset.exit_status, 0) << reset.out << reset.err;
  const auto tx = run({"tx-only", "-d", "0"}, environment);
  EXPECT_EQ(tx.exit_status, 1) << tx.out << tx.err;
  EXPECT_EQ(tx.out,
            "tx-only: FAILED: vendor RF test command unknown to this controller (0x01): not a "
            "controller of this vendor (HW_TEST_BT_TxOnlyTest_start returned 0)\n");
}

// ---------------------------------------------------------------------------------------------
// The library's log on stderr, and progress.

// The tool takes the library's log: a passing step shows none of it, -v one decoded line per
// packet, -vv every line as logged from the priority BTHW_LOG_LEVEL names.
struct LogCase {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  bool raw_lines;        // the entry trace and the byte dump as logged
  bool decoded_packets;  // "HW_TEST_BT_reset: < Command HCI_Reset (0x0c03)"
};

class LogView : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogView, ShowsWhatWasAsked) {
  auto arguments = GetParam().arguments;
  arguments.push_back("reset");
  const auto outcome = run(arguments, GetParam().environment);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  bool trace = false;
  bool dump = false;
  for (const auto& line : log_lines(outcome.err)) {
    if (line.priority == 'W' && line.text.rfind("HW_TEST_BT_reset #", 0) == 0) trace = true;
    if (line.priority == 'D' && line.text == "HW_TEST_BT_reset: write:") dump = true;
  }
  EXPECT_EQ(trace, GetParam().raw_lines) << outcome.err;
  EXPECT_EQ(dump, GetParam().raw_lines) << outcome.err;
  const bool decoded =
      contains(outcome.err, "HW_TEST_BT_reset: < Command HCI_Reset (0x0c03)\n") &&
      contains(
          outcome.err,
          "HW_TEST_BT_reset: > Event Command Complete (0x0e) HCI_Reset status Success (0x00)\n");
  EXPECT_EQ(decoded, GetParam().decoded_packets) << outcome.err;
  if (!GetParam().raw_lines && !GetParam().decoded_packets) {
    EXPECT_EQ(outcome.err, "");
  }
  // The log never mixes into the results.
  EXPECT_EQ(outcome.out, "reset: ok\n");
}

INSTANTIATE_TEST_SUITE_P(Views, LogView,
                         ::testing::Values(LogCase{{}, {}, false, false},
                                           LogCase{{}, {"BTHW_LOG_LEVEL=V"}, false, false},
                                           LogCase{{"-v"}, {}, false, true},
                                           LogCase{{"-vv"}, {}, true, false},
                                           LogCase{{"-vv"}, {"BTHW_LOG_LEVEL=E"}, false, false}));

// -v and -vv to a pipe start the log's own flusher thread with the first line shown, during
// HW_TEST_BT_TestMode_enter: the monitor is judged by the library's thread, not that one, in a
// subcommand as in a plan, and so is the inquiry's reader.
class VerboseToAPipe : public ::testing::TestWithParam<const char*> {};

TEST_P(VerboseToAPipe, JudgesTheLibrarysOwnReaderThreads) {
  const auto mode = run({GetParam(), "--json", "test-mode", "-d", "1"});
  EXPECT_EQ(mode.exit_status, 0) << mode.out;
  const auto result = result_of(mode);
  EXPECT_EQ(result["monitor_stopped"], true) << mode.out;
  EXPECT_EQ(result["error"], nullptr) << mode.out;

  const auto inquiry = run({GetParam(), "--json", "inquiry"});
  EXPECT_EQ(inquiry.exit_status, 0) << inquiry.out;
  EXPECT_EQ(result_of(inquiry)["completed"], true) << inquiry.out;

  const auto plan = run({GetParam(), "--json", "run", "--channels", "7", "-d", "0.5",
                         "--test-mode-duration", "1", "--no-record"});
  EXPECT_EQ(plan.exit_status, 0) << plan.out;
  for (const auto& line : json_lines(plan.out)) {
    if (line.value("step", "") == "test-mode") {
      EXPECT_EQ(line["verdict"], "PASS") << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Views, VerboseToAPipe, ::testing::Values("-v", "-vv"),
                         [](const auto& param_info) {
                           return std::string(param_info.param[2] == 'v' ? "vv" : "v");
                         });

// Nothing on stderr for a whole passing sequence, though its readers' read waits run out.
TEST(LogView, APassingRunPrintsNothingOnStderr) {
  // Without a record, whose place the tool names on stderr.
  const auto outcome = run({"run", "--channels", "7", "-d", "0.5", "--no-record"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");
}

TEST(Progress, ShownOnATerminalOnly) {
  RunOptions options = fast({"BTHW_SIM_TIME_SCALE=0.1", "BTHW_LOG_LEVEL=E"});
  const auto piped = run_tool({"le-tx", "-c", "1", "-d", "3"}, options);
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.err, "");

  options.stderr_on_terminal = true;
  const auto terminal = run_tool({"le-tx", "-c", "1", "-d", "3"}, options);
  EXPECT_EQ(terminal.exit_status, 0);
  EXPECT_TRUE(contains(terminal.err, "le-tx channel 1: ")) << terminal.err;
  EXPECT_TRUE(contains(terminal.err, " of 3.0 s")) << terminal.err;
  EXPECT_TRUE(contains(terminal.out, "le-tx: ok")) << terminal.out;
}

}  // namespace
}  // namespace tool_test
