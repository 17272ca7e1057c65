// The RF tester's room in process: error rates and their bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scripted_tester.h"
#include "tester/error_rate.h"
#include "tester/plug.h"
#include "tester/scpi.h"
#include "tester/shared.h"

namespace bthw::tool::tester {
namespace {

using tool_test::Instrument;
using tool_test::Plug;

// P(X <= k) for X ~ Binomial(n, p), summed term by term in logarithms: an independent way to the
// probability that the bound must give.
double binomial_cdf(std::uint64_t k, std::uint64_t n, double p) {
  // Needs k <= n, since n - i is unsigned, and p strictly between 0 and 1, where both logarithms
  // are finite.
  double sum = 0;
  for (std::uint64_t i = 0; i <= k; ++i) {
    // The logarithm of C(n, i) * p^i * (1 - p)^(n - i), with lgamma(m + 1) standing for log(m!).
    // Multiplied out directly, C(1500, 450) alone is beyond the largest double. log1p(-p) keeps
    // the digits of 1 - p when p is small, as it is for 17 of 172584.
    const double log_term =
        std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
        std::lgamma(static_cast<double>(n - i) + 1) + static_cast<double>(i) * std::log(p) +
        static_cast<double>(n - i) * std::log1p(-p);
    sum += std::exp(log_term);
  }
  return sum;
}

TEST(ClopperPearson, NoErrorsIsTheClosedForm) {
  // For n = 1 the bound is 1 - 0.05 = 0.95, and for n = 10 it is 1 - 0.05^0.1, about 0.259.
  for (const std::uint64_t n : {1ULL, 2ULL, 10ULL, 1500ULL, 1'000'000ULL, 4'000'000'000ULL}) {
    // 1 - 0.05^(1/n), written so that it keeps its digits for large n.
    const double expected = -std::expm1(std::log(0.05) / static_cast<double>(n));
    // The tolerance is relative because the bound shrinks with n: at four thousand million trials
    // it is about 7.5e-10, and a fixed tolerance of 1e-9 would accept even zero.
    EXPECT_NEAR(clopper_pearson_upper(0, n), expected, expected * 1e-5) << n;
  }
}

TEST(ClopperPearson, AllButOneLostIsTheClosedForm) {
  // P(X <= n - 1) = 1 - p^n = 0.05 at p = 0.95^(1/n).
  for (const std::uint64_t n : {2ULL, 37ULL, 1500ULL}) {
    // For n = 2 with one lost the bound is the square root of 0.95, about 0.9747.
    EXPECT_NEAR(clopper_pearson_upper(n - 1, n), std::pow(0.95, 1.0 / static_cast<double>(n)),
                1e-12)
        << n;
  }
  // Exact comparisons: with everything lost no rate below 1 can be excluded, and with no trials
  // nothing is known, so both must give 1 itself and not a value near it.
  EXPECT_EQ(clopper_pearson_upper(1500, 1500), 1.0);
  EXPECT_EQ(clopper_pearson_upper(0, 0), 1.0);
}

TEST(ClopperPearson, LeavesFivePercentBelowTheCount) {
  struct Case {
    std::uint64_t errors, trials;
  };
  // The cases run from a handful of trials to 172584 and from rare errors to nearly all lost, so
  // the bound is tried at both ends of its range as well as in the middle.
  for (const Case c : {Case{1, 10}, Case{3, 20}, Case{5, 1000}, Case{450, 1500}, Case{17, 172584},
                       Case{1499, 1600}}) {
    const double bound = clopper_pearson_upper(c.errors, c.trials);
    EXPECT_GT(bound, static_cast<double>(c.errors) / static_cast<double>(c.trials));
    EXPECT_LE(bound, 1.0);
    // This is what defines the bound: if the true rate were as high as the bound, a count this low
    // or lower would turn up only 5 % of the time. The sum does not go through the function under
    // test, so an error there cannot cancel out.
    EXPECT_NEAR(binomial_cdf(c.errors, c.trials, bound), 0.05, 1e-9)
        << c.errors << " of " << c.trials;
  }
  // 450 lost of 1500 is 30.0 %, but the sample vouches only for about 32 % (the normal
  // approximation with continuity correction gives 0.3003 + 1.645 * 0.01183 = 0.3198).
  const double bound = clopper_pearson_upper(450, 1500);
  // The window lies around 0.32 and leaves out the plain ratio 0.30, so returning the observed
  // rate in place of the bound would fail here.
  EXPECT_GT(bound, 0.308);
  EXPECT_LT(bound, 0.321);
}

TEST(IncompleteBeta, KnownValues) {
  // I_x(1, 1) = x; I_x(a, 1) = x^a; I_x(1, b) = 1 - (1 - x)^b; I_0.5(a, a) = 0.5.
  EXPECT_NEAR(regularized_incomplete_beta(1, 1, 0.3), 0.3, 1e-14);
  // 0.7^3 = 0.343.
  EXPECT_NEAR(regularized_incomplete_beta(3, 1, 0.7), std::pow(0.7, 3), 1e-14);
  // 1 - 0.98^40 is about 0.554. With a = 1 and b = 40 the two parameters are far apart, so
  // swapping them would show.
  EXPECT_NEAR(regularized_incomplete_beta(1, 40, 0.02), 1 - std::pow(0.98, 40), 1e-13);
  EXPECT_NEAR(regularized_incomplete_beta(250, 250, 0.5), 0.5, 1e-12);
  // The ends of the range are compared exactly, since the function has to return 0 and 1 there
  // without rounding error.
  EXPECT_EQ(regularized_incomplete_beta(2, 3, 0), 0);
  EXPECT_EQ(regularized_incomplete_beta(2, 3, 1), 1);
}

TEST(ErrorRate, WithinZeroToOne) {
  std::string why;
  struct Case {
    // May be a fraction: 1599.6 counts as 1600 packets, so 1500 received means 100 lost and a rate
    // of 100 / 1600 = 0.0625.
    double sent;
    std::uint64_t received, tolerance;
    std::uint64_t lost;
    double rate;
  };
  // A surplus within the tolerance, 1602 received of 1600 with 2 allowed, counts as none lost. A
  // plain unsigned subtraction would wrap round to a huge loss there.
  for (const Case c :
       {Case{1600, 1600, 2, 0, 0.0}, Case{1600, 1602, 2, 0, 0.0}, Case{1600, 0, 2, 1600, 1.0},
        Case{1500, 1050, 0, 450, 0.3}, Case{1599.6, 1500, 0, 100, 0.0625}}) {
    const auto per = error_rate(c.sent, c.received, c.tolerance, why);
    ASSERT_TRUE(per) << why;
    EXPECT_EQ(per->lost, c.lost) << c.received;
    EXPECT_DOUBLE_EQ(per->rate, c.rate) << c.received;
    // Holds at the ends too: with nothing lost the bound still lies above 0, and with everything
    // lost rate and bound are both 1.
    EXPECT_GE(per->upper_95, per->rate);
    EXPECT_LE(per->upper_95, 1.0);
  }
}

TEST(ErrorRate, MoreReceivedThanSentBeyondTheToleranceIsAnError) {
  std::string why;
  // 1603 is one more than 1600 + 2, the first count that is refused; 1602 passes in the test
  // above.
  EXPECT_FALSE(error_rate(1600, 1603, 2, why));
  EXPECT_EQ(why,
            "more received than sent: 1603 packets counted, 1600 sent (at most 2 more can be "
            "right)");
  why.clear();
  // 0.2 of a packet counts as none sent, which leaves nothing to divide by. The 0 received is well
  // within the tolerance of 5, so the refusal comes from the sent count alone.
  EXPECT_FALSE(error_rate(0.2, 0, 5, why));
  EXPECT_EQ(why, "nothing was sent: no error rate");
}

TEST(ErrorRate, Tolerance) {
  // A window per packet of phase, 0.1 % of what was sent rounded up, and what the window's
  // edges leave uncertain.
  EXPECT_EQ(count_tolerance(1600, 1), 3u);
  // 0.1 % of 160000 is 160, and 4 for the phase makes 164. In the line before, 1.6 is rounded up
  // to 2 and 1 is added, which makes 3.
  EXPECT_EQ(count_tolerance(160000, 4), 164u);
  // The same count as the first case, with 3.2 packets of uncertainty at the edges: the tolerance
  // rises from 3 to 6.
  EXPECT_EQ(count_tolerance(1600, 1, 3.2), 6u);
}

// ---------------------------------------------------------------------------------------------
// Profiles: checked like a plan, every fault with its file, line and column.

constexpr const char* kProfile = R"(
[instrument]
identify = "*IDN?"
reset = ["*RST", "*CLS"]
error_query = "SYST:ERR?"
timeout_s = 2
[measure_tx]
setup = ["CONF:CHAN {channel}", "CONF:FREQ {frequency_mhz}", "CONF:PHY {phy}"]
trigger = "INIT"
wait = "*OPC?"
[measure_tx.queries]
tx_power_dbm = "FETC:POW?"
frequency_offset_khz = "FETC:FOFF?"
[send_packets]
setup = ["CONF:CHAN {channel}", "CONF:PHY {phy}", "CONF:LEV {power_dbm}", "CONF:COUN {packets}"]
start = "INIT:GEN"
wait = "*OPC?"
)";

TEST(Profile, ReadsEveryKey) {
  Profile profile;
  std::vector<std::string> errors;
  // The message after << is evaluated only when the assertion fails, so errors.front() is not
  // reached while the list is empty.
  ASSERT_TRUE(parse_profile(kProfile, "p.toml", profile, errors)) << errors.front();
  EXPECT_EQ(profile.reset, (std::vector<std::string>{"*RST", "*CLS"}));
  EXPECT_EQ(profile.error_query, "SYST:ERR?");
  EXPECT_EQ(profile.timeout_s, 2);
  // An ASSERT, because the next line indexes the second element.
  ASSERT_EQ(profile.tx_queries.size(), 2u);
  // The queries keep the order of the profile. That order is visible to the instrument: the
  // exchange expected in the Scpi test asks for power first and offset second.
  EXPECT_EQ(profile.tx_queries[1].first, "frequency_offset_khz");
  EXPECT_EQ(profile.rx_start, "INIT:GEN");
  // Placeholders are matched by name and their values put in as the text given, so the number
  // format is the caller's choice.
  EXPECT_EQ(
      fill("CONF:LEV {power_dbm};COUN {packets}", {{"power_dbm", "-68.5"}, {"packets", "1500"}}),
      "CONF:LEV -68.5;COUN 1500");
}

TEST(Profile, FaultsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // Lines and columns count from 1. For a bad value the column is that of its opening quote, not
  // of the placeholder inside: in setup = ["CONF:CH {chan}"] the quote is the tenth character,
  // hence 4:10. An unknown key is placed at the key itself, and a missing table, which has no
  // place of its own, at 1:1.
  for (const Case c : {
           Case{"[instrument]\nidentify = \"*IDN?\"\n[measure_tx]\nsetup = [\"CONF:CH {chan}\"]\n",
                "p.toml:4:10: unknown placeholder {chan}; accepted: {channel}, {frequency_mhz}"},
           Case{"[instrument]\n[measure_tx]\ntrigger = \"LEV {power_dbm}\"\n",
                "p.toml:3:11: {power_dbm} has no value in [measure_tx]"},
           Case{"[instrument]\ntimeout_s = 0\n", "p.toml:2:13: timeout_s must be a number"},
           Case{"[instrument]\nidentfy = \"*IDN?\"\n",
                "p.toml:2:1: unknown key identfy in [instrument]"},
           Case{"[instrument]\n[send_packets]\nstart = \"GEN {packets\"\n",
                "p.toml:3:9: a { without its }"},
           Case{"[instrument]\nreset = 3\n", "p.toml:2:9: reset must be a line or an array"},
           Case{"[instrument\n", "p.toml:1:"},
           Case{"[measure_tx]\n", "p.toml:1:1: no [instrument] table"},
       }) {
    Profile profile;
    std::vector<std::string> errors;
    EXPECT_FALSE(parse_profile(c.text, "p.toml", profile, errors)) << c.text;
    ASSERT_FALSE(errors.empty()) << c.text;
    // rfind with position 0 tests for a prefix, so a case may give just the start of the message.
    // The unclosed [instrument relies on this and fixes only the file and line.
    EXPECT_EQ(errors.front().rfind(c.fault, 0), 0u) << errors.front();
  }
}

TEST(Profile, AddressesAreChecked) {
  std::string host, error;
  int port = 0;
  EXPECT_TRUE(parse_tcp_address("tcp:10.0.0.7:5025", host, port, error));
  EXPECT_EQ(host, "10.0.0.7");
  EXPECT_EQ(port, 5025);
  // An IPv6 address has colons of its own; the brackets set them apart from the one before the
  // port and are not part of the host.
  EXPECT_TRUE(parse_tcp_address("tcp:[::1]:5025", host, port, error));
  EXPECT_EQ(host, "::1");
  // In order: no tcp: in front, an empty host, no port, ports just below and just above 1 to
  // 65535, a port with a letter in it, and a host with a space.
  for (const char* bad : {"10.0.0.7:5025", "tcp::5025", "tcp:host", "tcp:host:0", "tcp:host:65536",
                          "tcp:host:50x", "tcp:a b:5025"}) {
    EXPECT_FALSE(parse_tcp_address(bad, host, port, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

Profile profile_of(const std::string& text) {
  Profile profile;
  std::vector<std::string> errors;
  // EXPECT and not ASSERT, which needs a function returning void. After a failure the caller still
  // gets the profile as far as it was filled.
  EXPECT_TRUE(parse_profile(text, "p.toml", profile, errors));
  return profile;
}

TxFacts le_tx_facts(int channel) {
  TxFacts facts;
  facts.step = "le-tx ch " + std::to_string(channel);
  facts.op = "le-tx";
  facts.channel = channel;
  // Derived from the channel so the two cannot disagree: channel 19 gives 2440 MHz and channel 39
  // gives 2480 MHz, as the tests below expect. Length and payload keep their defaults, which the
  // plug's requests show as 37 and 0.
  facts.frequency_mhz = le_frequency_mhz(channel);
  facts.phy = "1m";
  return facts;
}

SendOrder le_rx_order(int channel, std::uint64_t packets, double power) {
  SendOrder order;
  order.step = "le-rx ch " + std::to_string(channel);
  order.op = "le-rx";
  order.channel = channel;
  order.frequency_mhz = le_frequency_mhz(channel);
  // Differs from the 1m of le_tx_facts, so a request that carried over the other's PHY would be
  // noticed.
  order.phy = "2m";
  order.packets = packets;
  order.power_dbm = power;
  return order;
}

TEST(Scpi, MeasuresAndSendsThroughTheProfileOnOneConnection) {
  Instrument instrument;
  instrument.answer("*IDN?", "Maker,RF-1,SN42,1.0");
  instrument.answer("*OPC?", "1");
  instrument.answer("FETC:POW?", "3.25");
  instrument.answer("FETC:FOFF?", "-12.5");
  std::vector<std::string> trace;
  // The callback holds trace by reference; trace is declared before the tester and so outlives it.
  auto tester = make_scpi_tester(instrument.address(), profile_of(kProfile),
                                 [&trace](const std::string& line) { trace.push_back(line); });
  std::string identity, error;
  ASSERT_TRUE(tester->identify(identity, error)) << error;
  EXPECT_EQ(identity, "Maker,RF-1,SN42,1.0");
  ASSERT_TRUE(tester->reset(error)) << error;
  Measurements measured;
  ASSERT_TRUE(tester->measure_tx(le_tx_facts(19), measured, error)) << error;
  EXPECT_EQ(measured, (Measurements{{"tx_power_dbm", 3.25}, {"frequency_offset_khz", -12.5}}));
  std::uint64_t sent = 0;
  ASSERT_TRUE(tester->send_packets(le_rx_order(7, 1500, -68.5), sent, error)) << error;
  // This profile has no query for the number sent, so after a successful wait the count reported
  // is the one ordered.
  EXPECT_EQ(sent, 1500u);
  tester->stop();
  // The error query follows every line, queries included, so a fault can be pinned to the command
  // that caused it. {frequency_mhz} is filled in as 2440, without decimals.
  const std::vector<std::string> expected = {
      "*IDN?",          "SYST:ERR?", "*RST",           "SYST:ERR?", "*CLS",        "SYST:ERR?",
      "CONF:CHAN 19",   "SYST:ERR?", "CONF:FREQ 2440", "SYST:ERR?", "CONF:PHY 1m", "SYST:ERR?",
      "INIT",           "SYST:ERR?", "*OPC?",          "SYST:ERR?", "FETC:POW?",   "SYST:ERR?",
      "FETC:FOFF?",     "SYST:ERR?", "CONF:CHAN 7",    "SYST:ERR?", "CONF:PHY 2m", "SYST:ERR?",
      "CONF:LEV -68.5", "SYST:ERR?", "CONF:COUN 1500", "SYST:ERR?", "INIT:GEN",    "SYST:ERR?",
      "*OPC?",          "SYST:ERR?"};
  EXPECT_EQ(instrument.lines(), expected);
  // One connection serves all the calls, from identify to send_packets.
  EXPECT_EQ(instrument.connections(), 1);
  EXPECT_EQ(trace.front(), "> *IDN?");
  EXPECT_EQ(trace[1], "< Maker,RF-1,SN42,1.0");
}

TEST(Scpi, AnErrorAnswerNamesTheCommandAndTheAnswer) {
  Instrument instrument;
  // Only this line is refused. The level comes third in the setup, after two commands that pass,
  // so the message has to pick out the right one.
  instrument.refuse("CONF:LEV -130");
  auto tester = make_scpi_tester(instrument.address(), profile_of(kProfile), nullptr);
  std::string identity, error;
  ASSERT_TRUE(tester->identify(identity, error)) << error;
  std::uint64_t sent = 0;
  EXPECT_FALSE(tester->send_packets(le_rx_order(7, 1500, -130), sent, error));
  EXPECT_EQ(error, "tester scpi " + instrument.address() +
                       ": 'CONF:LEV -130' failed: SYST:ERR? answered '-222,\"Data out of range\"'");
  // A measurement that is no number is an error too.
  instrument.answer("*OPC?", "1");
  // The answer starts with a valid number, so a parser that stopped at the comma would accept it;
  // the whole answer must be one number.
  instrument.answer("FETC:POW?", "9.91E37,OVER");
  Measurements measured;
  EXPECT_FALSE(tester->measure_tx(le_tx_facts(0), measured, error));
  EXPECT_NE(error.find("FETC:POW? answered '9.91E37,OVER', not one number"), std::string::npos)
      << error;
}

TEST(Scpi, SilenceAndRefusalNameTheTesterAndWhatToCheck) {
  {
    Instrument silent(Instrument::Mode::kSilent);
    auto tester = make_scpi_tester(silent.address(), profile_of(std::string(kProfile)), nullptr);
    std::string identity, error;
    EXPECT_FALSE(tester->identify(identity, error));
    // The 2 s is timeout_s from kProfile, and the test really waits that long.
    EXPECT_EQ(error, "tester scpi " + silent.address() +
                         ": no answer to *IDN? within 2 s: check that the tester is on, speaks "
                         "SCPI over raw TCP and knows the query");
  }
  // A port nothing listens on: bound and closed again.
  std::string address;
  {
    Instrument gone;
    address = gone.address();
  }
  auto tester = make_scpi_tester(address, profile_of(kProfile), nullptr);
  std::string identity, error;
  EXPECT_FALSE(tester->identify(identity, error));
  // Only the start is compared, up to the advice on what to check.
  EXPECT_EQ(
      error.rfind("tester scpi " + address + ": connection refused: check that the tester", 0), 0u)
      << error;
}

// ---------------------------------------------------------------------------------------------
// The plug program of scripted_tester.h, its behaviour by its argument.

TEST(Plug, AnswersEachRequestAndIsStoppedAtTheEnd) {
  Plug plug;
  std::vector<std::string> trace;
  // The 10 is the timeout in seconds; program() supplies the argv.
  auto tester = make_plug_tester(plug.program("ok"), 10,
                                 [&trace](const std::string& line) { trace.push_back(line); });
  std::string identity, error;
  ASSERT_TRUE(tester->identify(identity, error)) << error;
  EXPECT_EQ(identity, "plug 1.0");
  Measurements measured;
  ASSERT_TRUE(tester->measure_tx(le_tx_facts(39), measured, error)) << error;
  EXPECT_EQ(measured, (Measurements{{"tx_power_dbm", 3.1}, {"frequency_offset_khz", 39}}));
  std::uint64_t sent = 0;
  ASSERT_TRUE(tester->send_packets(le_rx_order(3, 1500, -70), sent, error)) << error;
  // One fewer than ordered: here the count comes from the program's answer, unlike the SCPI tester
  // above, which reports the count ordered.
  EXPECT_EQ(sent, 1499u);
  tester->stop();
  // Read after stop(), because the stop request is the fourth one expected.
  const auto requests = plug.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], R"({"request":"identify"})");
  EXPECT_EQ(requests[1],
            R"({"request":"measure_tx","step":"le-tx ch 39","op":"le-tx","channel":39,)"
            R"("frequency_mhz":2480.0,"phy":"1m","length":37,"payload":0})");
  EXPECT_EQ(requests[2],
            R"({"request":"send_packets","step":"le-rx ch 3","op":"le-rx","channel":3,)"
            R"("frequency_mhz":2408.0,"phy":"2m","packets":1500,"power_dbm":-70.0,"length":37,)"
            R"("payload":0})");
  EXPECT_EQ(requests[3], R"({"request":"stop"})");
  EXPECT_EQ(trace.front(), R"(> {"request":"identify"})");
}

// A tester sending its packets answers once they are out: their air time is added to the wait.
TEST(AirTime, IsAddedToTheWaitForTheSentPackets) {
  const SendOrder order = le_rx_order(3, 1500, -70);  // 1500 x 625 us: 0.9375 s
  std::uint64_t sent = 0;
  std::string identity, error;
  Instrument instrument;
  // Only the wait query goes unanswered, so identify and the start command get through and the
  // timeout falls on the wait after sending.
  instrument.mute("*OPC?");
  auto scpi = make_scpi_tester(instrument.address(), profile_of(R"([instrument]
identify = "*IDN?"
timeout_s = 0.2
[send_packets]
start = "INIT:GEN"
wait = "*OPC?"
)"),
                               nullptr);
  ASSERT_TRUE(scpi->identify(identity, error)) << error;
  EXPECT_FALSE(scpi->send_packets(order, sent, error));
  // 0.2 s of timeout plus 0.9375 s of air time makes 1.1375 s.
  EXPECT_NE(error.find(": no answer to *OPC? within 1.1375 s"), std::string::npos) << error;
  Plug plug;
  auto plugged = make_plug_tester(plug.program("silent"), 0.2, nullptr);
  // The first request to this program, with no identify before it; the sum is the same, from the
  // timeout given to make_plug_tester.
  EXPECT_FALSE(plugged->send_packets(order, sent, error));
  EXPECT_NE(error.find(": no answer to send_packets within 1.1375 s"), std::string::npos) << error;
}

// A stop signal ends a wait on a silent tester at once, not at its timeout.
TEST(StopAsked, EndsTheWaitOnASilentTester) {
  bool asked = false;
  // Answers false the first time and true from then on. The wait therefore begins, and ends only
  // if the tester asks again while it is waiting.
  const auto stop = [&asked] { return std::exchange(asked, true); };
  std::string identity, error;
  Plug plug;
  // With an hour as timeout, a stop noticed only at the timeout would hang the test.
  auto plugged = make_plug_tester(plug.program("silent"), 3600, nullptr, stop);
  EXPECT_FALSE(plugged->identify(identity, error));
  EXPECT_NE(error.find(": interrupted waiting for the answer to identify"), std::string::npos)
      << error;
  // The first half left the flag true; without this the SCPI tester would be told to stop at its
  // first question.
  asked = false;
  Instrument silent(Instrument::Mode::kSilent);
  Profile profile = profile_of(kProfile);
  profile.timeout_s = 3600;
  auto scpi = make_scpi_tester(silent.address(), profile, nullptr, stop);
  EXPECT_FALSE(scpi->identify(identity, error));
  EXPECT_EQ(error,
            "tester scpi " + silent.address() + ": interrupted waiting for the answer to *IDN?");
}

TEST(Plug, ErrorsSilenceDeathAndAMissingProgramAreErrorsNamingTheTester) {
  Plug plug;
  std::string identity, error;
  {
    auto tester = make_plug_tester(plug.program("error"), 10, nullptr);
    ASSERT_TRUE(tester->identify(identity, error)) << error;
    std::uint64_t sent = 0;
    EXPECT_FALSE(tester->send_packets(le_rx_order(3, 10, -70), sent, error));
    EXPECT_NE(error.find("': send_packets: instrument not ready"), std::string::npos) << error;
    // The command line in the message holds a path that varies, so the text before it and the text
    // after it are checked separately.
    EXPECT_EQ(error.rfind("tester command '", 0), 0u) << error;
  }
  {
    auto tester = make_plug_tester(plug.program("silent"), 0.3, nullptr);
    EXPECT_FALSE(tester->identify(identity, error));
    EXPECT_NE(error.find(": no answer to identify within 0.3 s: check the program"),
              std::string::npos)
        << error;
  }
  {
    auto tester = make_plug_tester(plug.program("dies"), 10, nullptr);
    EXPECT_FALSE(tester->identify(identity, error));
    // The end of the program is reported as such, with its exit status, and not as a timeout.
    EXPECT_NE(error.find(": the program ended before it answered identify (it exited with "
                         "status 3): check the program"),
              std::string::npos)
        << error;
  }
  auto tester = make_plug_tester({"/nonexistent/rf-driver", "--x"}, 10, nullptr);
  // Making the tester succeeds even though the program does not exist; the failure appears at the
  // first request.
  EXPECT_FALSE(tester->identify(identity, error));
  EXPECT_EQ(error,
            "tester command '/nonexistent/rf-driver --x': cannot start "
            "/nonexistent/rf-driver: No such file or directory: check program in [tester] "
            "(the argv, run without a shell, PATH searched)");
}

// ---------------------------------------------------------------------------------------------
// A tester that tools share through a lock file.

// Notes each call, by the name of the tool that made it, in one list for all of them.
class Noting final : public Tester {
 public:
  // The list and the mutex belong to the test and are held by reference, so they must outlive the
  // object.
  Noting(std::string name, std::vector<std::string>& noted, std::mutex& mutex)
      : name_(std::move(name)), noted_(noted), mutex_(mutex) {}
  const char* kind() const override { return "noting"; }
  bool identify(std::string& identity, std::string&) override {
    identity = name_;
    return note("identify");
  }
  bool reset(std::string&) override { return note("reset"); }
  bool measure_tx(const TxFacts&, Measurements&, std::string&) override { return note("measure"); }
  bool send_packets(const SendOrder&, std::uint64_t&, std::string&) override {
    return note("send");
  }
  void stop() override {}

 private:
  bool note(const std::string& call) {
    // Calls arrive from two threads, and both tools append to the same list.
    std::lock_guard lock(mutex_);
    noted_.push_back(name_ + " " + call);
    return true;
  }
  std::string name_;
  std::vector<std::string>& noted_;
  std::mutex& mutex_;
};

TEST(Shared, AHoldKeepsTheOtherToolsCallsOutUntilItsRelease) {
  // The process id keeps test runs going on at the same time from sharing one lock file.
  const std::string lock = ::testing::TempDir() + "shared-tester-" + std::to_string(getpid());
  std::vector<std::string> noted;
  std::mutex mutex;
  std::atomic<bool> stop{false};
  const auto asked = [&stop] { return stop.load(); };
  std::string error;
  // Both tools live in one process, so the lock has to belong to the open file and not to the
  // process: ordinary POSIX record locks never conflict within a process, and A could not keep B
  // out.
  auto a = shared_by_fixtures(std::make_unique<Noting>("A", noted, mutex), lock, asked, error);
  auto b = shared_by_fixtures(std::make_unique<Noting>("B", noted, mutex), lock, asked, error);
  ASSERT_TRUE(a && b) << error;
  Measurements measured;
  std::uint64_t sent = 0;

  // A step of A's: two calls and the time between them are A's; B's call waits for the release.
  ASSERT_TRUE(a->hold(error)) << error;
  ASSERT_TRUE(a->measure_tx({}, measured, error)) << error;
  std::atomic<bool> calling{false};
  std::thread other([&] {
    std::string why;
    // Set just before the call, so the main thread goes on only once B is about to ask.
    calling = true;
    EXPECT_TRUE(b->measure_tx({}, measured, why)) << why;
  });
  while (!calling) std::this_thread::yield();
  // Time for B's call to come between A's, as it did when the lock was taken per call.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(a->send_packets({}, sent, error)) << error;
  a->release();
  // Joined before the list is read, which is done without the mutex.
  other.join();
  // B made its call without a hold of its own, so a single call also has to wait for the holder.
  EXPECT_EQ(noted, (std::vector<std::string>{"A measure", "A send", "B measure"}));

  // A hold waiting for another's ends at a stop, as an error that says so.
  ASSERT_TRUE(b->hold(error)) << error;
  std::thread stopper([&] {
    // Gives A's hold below time to start waiting, so that the stop meets a wait already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both tools ask this one flag, so it has to be false again before the next part, or a hold
    // that must wait would end as an error.
    stop = true;
  });
  std::string why;
  EXPECT_FALSE(a->hold(why));
  stopper.join();
  EXPECT_NE(why.find("stopped while another fixture had it"), std::string::npos) << why;

  // A tool that lets the tester go and asks again while another waits lets that one have it
  // first: a fixture whose steps follow one another closely does not keep it for a whole unit.
  stop = false;
  b->release();
  ASSERT_TRUE(a->hold(error)) << error;
  noted.clear();
  std::thread waiting([&] {
    std::string refused;
    EXPECT_TRUE(b->hold(refused)) << refused;
    {
      // Noted while B still holds the tester, so the order of the list is the order in which the
      // two had it.
      std::lock_guard guard(mutex);
      noted.push_back("B has it");
    }
    b->release();
  });
  // B waits once it holds its share of the lock file's second byte.
  const int watch = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(watch, 0);
  for (bool seen = false; watch >= 0 && !seen;) {
    struct flock probe {};
    // Asks as a writer, because a write lock conflicts with shared locks too; a read probe would
    // not see B's share. The call only reports a conflict and takes no lock, and the zeroed struct
    // gives the l_pid of 0 that this command requires.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 1;
    probe.l_len = 1;
    const bool probed = ::fcntl(watch, F_OFD_GETLK, &probe) == 0;
    EXPECT_TRUE(probed) << std::strerror(errno);
    // l_type is changed to F_UNLCK when nothing conflicts. A failed probe ends the loop as well,
    // so an error is reported and not repeated forever.
    seen = !probed || probe.l_type != F_UNLCK;
    if (!seen) std::this_thread::yield();
  }
  ::close(watch);
  // Only now, with B known to be waiting, does A let go and ask again at once; released earlier, A
  // might find nobody waiting and rightly get the tester back first.
  a->release();
  ASSERT_TRUE(a->hold(error)) << error;
  {
    std::lock_guard guard(mutex);
    noted.push_back("A again");
  }
  a->release();
  waiting.join();
  EXPECT_EQ(noted, (std::vector<std::string>{"B has it", "A again"}));

  // The end of the run lets the tester go, held or not.
  ASSERT_TRUE(b->hold(error)) << error;
  // No release() before it: if stop() kept the hold, A's hold on the next line would wait without
  // end, as the stop flag is false.
  b->stop();
  ASSERT_TRUE(a->hold(error)) << error;
  a->release();
  // A tool that was stopped can take the tester again.
  ASSERT_TRUE(b->hold(error)) << error;
  b->release();
  std::remove(lock.c_str());
}

}  // namespace
}  // namespace bthw::tool::tester
