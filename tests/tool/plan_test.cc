// bt-hw-test plan FILE as a process against the simulated controller: each verdict, sweeps,
// repeats, hooks, interruption, and malformed plans refused before any controller is opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tool_test {
namespace {

using Json = nlohmann::json;

// Ten controller seconds per receiver step (a tenth of a second of wall time at the fast
// scale), so that the moments the exchanges take, which the simulator counts too, are a small
// part of what is counted; the band lies well inside the losses the tests set.
constexpr const char* kReceiverLimits = R"(
duration_s = 10
expected_rate = 1600
[step.limits.packet_error_rate]
max = 0.308
marginal_max = 0.15
label = "PER"
)";

// ---------------------------------------------------------------------------------------------
// One verdict per plan: the step's, the run's, and the exit status that goes with it.

struct VerdictCase {
  // Becomes the test's suffix in the instantiation's name lambda, so it must be unique in the list
  // and use just letters and digits.
  const char* name;
  // Holds just the steps. The test puts the name line in front, because a top-level TOML key has
  // to come before the first [[step]]. Where kReceiverLimits is appended it comes last, since its
  // [step.limits.packet_error_rate] header ends the step's own keys and a step key written after
  // it would land in the limits table.
  std::string plan;
  std::vector<std::string> environment;
  // Keyed by the step's name as the tool prints it, with its channel, such as "le-rx ch 3". Being
  // a map, it can't hold two steps of the same name, so a case needs steps whose printed names
  // differ.
  std::map<std::string, std::string> verdicts;
  std::string run_verdict;
  // The cases tie the run's verdict to the process status: PASS and MARGINAL end with 0, FAIL with
  // 1 and ERROR with 3. A marginal unit therefore still counts as success for a calling script.
  int exit_status;
};

class PlanVerdict : public ::testing::TestWithParam<VerdictCase> {};

// Runs the same plan file twice, once as JSON lines and once as the readable table, and holds both
// to the same expectations. The two runs are separate processes with the same environment, so a
// simulated loss has to lead to the same verdict in each. A case whose loss sits close to a limit
// could differ between them.
TEST_P(PlanVerdict, IsGivenPerStepAndWorstForTheRun) {
  Scratch files;
  const auto path = files.write("plan.toml", "name = \"verdicts\"\n" + GetParam().plan);
  const auto outcome = run({"--json", "plan", path}, GetParam().environment);
  EXPECT_EQ(outcome.exit_status, GetParam().exit_status) << outcome.out << outcome.err;
  const auto lines = plan_lines(outcome);
  EXPECT_EQ(verdicts_of(lines), GetParam().verdicts) << outcome.out;
  EXPECT_EQ(lines.run["verdict"], GetParam().run_verdict) << outcome.out;
  EXPECT_EQ(lines.run["plan"], "verdicts");

  // The table says the same, the run's verdict on the last line.
  const auto table = run({"plan", path}, GetParam().environment);
  EXPECT_EQ(table.exit_status, GetParam().exit_status);
  const auto rows = lines_of(table.out);
  // This has to stop the test, because rows.back() on an empty vector is undefined.
  ASSERT_FALSE(rows.empty());
  // rfind with position 0 can match just at the start, so a result of 0 means "begins with". The
  // blank and bracket after the verdict pin the whole word, and the text inside the brackets is
  // left open.
  EXPECT_EQ(rows.back().rfind("verdicts: " + GetParam().run_verdict + " (", 0), 0u) << table.out;
  for (const auto& [step, verdict] : GetParam().verdicts) {
    bool found = false;
    for (const auto& row : rows) {
      // The blank after the step's name keeps one channel from matching another: "le-rx ch 1 "
      // does not begin the row of "le-rx ch 17". The blank before the verdict likewise asks for
      // the start of a word, so a verdict inside a longer word does not count.
      if (row.rfind(step + " ", 0) == 0 && contains(row, " " + verdict)) found = true;
    }
    EXPECT_TRUE(found) << step << " is not " << verdict << " in:\n" << table.out;
  }
}

// Error and SkippedAfterAStoppingFailure show how verdicts combine. In Error, one ERROR and one
// PASS make the run an ERROR, and the reset still runs although the step before it failed. In the
// stopping case the FAIL outweighs the SKIPPED that it causes, so the run is a FAIL with status 1.
// The two inquiry cases differ just in on_fail, which is what turns the second step from PASS into
// SKIPPED.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanVerdict,
    ::testing::Values(
        VerdictCase{"Pass",
                    std::string("[[step]]\nop = \"le-rx\"\nchannel = 3\n") + kReceiverLimits,
                    {},
                    {{"le-rx ch 3", "PASS"}},
                    "PASS",
                    0},
        // 28 % lost: inside the 30.8 % limit, outside the 15 % band.
        VerdictCase{"Marginal",
                    std::string("[[step]]\nop = \"le-rx\"\nchannel = 3\n") + kReceiverLimits,
                    {"BTHW_SIM_LE_LOSS=3=0.28"},
                    {{"le-rx ch 3", "MARGINAL"}},
                    "MARGINAL",
                    0},
        VerdictCase{"Fail",
                    std::string("[[step]]\nop = \"le-rx\"\nchannel = 17\n") + kReceiverLimits,
                    {"BTHW_TRANSPORT=sim:weak"},
                    {{"le-rx ch 17", "FAIL"}},
                    "FAIL",
                    1},
        // A library call that fails is an error, not a failed measurement.
        VerdictCase{"Error",
                    "[[step]]\nop = \"tx-only\"\nduration_s = 0\n[[step]]\nop = \"reset\"\n",
                    {"BTHW_TRANSPORT=sim:foreign"},
                    {{"tx-only", "ERROR"}, {"reset", "PASS"}},
                    "ERROR",
                    3},
        VerdictCase{"SkippedAfterAStoppingFailure",
                    "[[step]]\nop = \"inquiry\"\non_fail = \"stop\"\nlimits.devices = { min = 1 "
                    "}\n[[step]]\nop = \"reset\"\n",
                    {"BTHW_TRANSPORT=sim:alone"},
                    {{"inquiry", "FAIL"}, {"reset", "SKIPPED"}},
                    "FAIL",
                    1},
        // Without on_fail = "stop" the plan goes on.
        VerdictCase{"ContinuedAfterAFailure",
                    "[[step]]\nop = \"inquiry\"\nlimits.devices = { min = 1 }\n[[step]]\nop = "
                    "\"reset\"\n",
                    {"BTHW_TRANSPORT=sim:alone"},
                    {{"inquiry", "FAIL"}, {"reset", "PASS"}},
                    "FAIL",
                    1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Follows one failing and one passing limit through the JSON output. The weak scenario loses about
// half on channel 17, so of 16000 expected packets (1600 a second for 10 s) about 8000 arrive.
// That gives an error rate near 0.5, above 0.308 and a FAIL, while the count is well above its
// minimum of 1000 and a PASS. The step takes the worse of the two.
TEST(PlanMeasurements, CarryTheirValuesLimitsLabelsAndVerdicts) {
  Scratch files;
  const auto path = files.write("plan.toml", R"(
name = "measured"
[[step]]
name = "sensitivity"
op = "le-rx"
channel = 17
duration_s = 10
expected = 16000
[step.limits]
packet_error_rate = { max = 0.308, label = "PER", unit = "fraction" }
packets = { min = 1000 }
[[step]]
op = "inquiry"
limits.require_address = ["00:5E:10:00:00:02", "00:5e:10:00:00:99"]
)");
  const auto outcome =
      run({"--json", "plan", path, "--tester", "none"}, {"BTHW_TRANSPORT=sim:weak"});
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  const auto lines = plan_lines(outcome);
  // The test indexes both steps below, so a short list has to end it here instead of reading past
  // the vector.
  ASSERT_EQ(lines.steps.size(), 2u) << outcome.out;
  const Json& rx = lines.steps[0];
  // A name the plan gives is kept for a single channel.
  EXPECT_EQ(rx["step"], "sensitivity");
  EXPECT_EQ(rx["arguments"]["channel"], 17);
  const Json* per = measurement(rx, "packet_error_rate");
  // measurement() hands back a pointer that the next lines dereference, so a missing measurement
  // must end the test here. The step's dump in the message shows what was reported in its place.
  ASSERT_NE(per, nullptr) << rx.dump();
  EXPECT_NEAR((*per)["value"].get<double>(), 0.5, 0.1);
  // Compares the whole object: label and unit were written in the same inline table as max, but
  // they are reported beside the limits, and a bound that was not given is left out instead of
  // being null.
  EXPECT_EQ((*per)["limits"], Json::parse(R"({"max":0.308})"));
  EXPECT_EQ((*per)["label"], "PER");
  EXPECT_EQ((*per)["unit"], "fraction");
  EXPECT_EQ((*per)["verdict"], "FAIL");
  const Json* packets = measurement(rx, "packets");
  ASSERT_NE(packets, nullptr);
  EXPECT_EQ((*packets)["verdict"], "PASS");
  EXPECT_EQ(rx["verdict"], "FAIL");
  // A measurement without limits is reported, and passes.
  ASSERT_NE(measurement(rx, "packets_per_s"), nullptr);
  // The limits key is present even when the plan sets none, and holds an empty object. A reader of
  // the output can therefore index it without first asking whether it exists.
  EXPECT_EQ((*measurement(rx, "packets_per_s"))["limits"], Json::object());

  const Json& inquiry = lines.steps[1];
  EXPECT_EQ(inquiry["verdict"], "FAIL") << inquiry.dump();
  // The plan writes this address in upper case (5E) and the measurement is named in lower case, so
  // addresses are brought to one form before they are compared and reported. Each required address
  // becomes a measurement of its own, which lets one pass and the other fail within the same step.
  ASSERT_NE(measurement(inquiry, "address 00:5e:10:00:00:02"), nullptr) << inquiry.dump();
  EXPECT_EQ((*measurement(inquiry, "address 00:5e:10:00:00:02"))["verdict"], "PASS");
  EXPECT_EQ((*measurement(inquiry, "address 00:5e:10:00:00:99"))["verdict"], "FAIL");
  // These count steps, not measurements: both steps hold a passing measurement as well, yet
  // nothing is counted as passed.
  EXPECT_EQ(lines.run["failed"], 2);
  EXPECT_EQ(lines.run["passed"], 0);
}

// ---------------------------------------------------------------------------------------------
// Sweeps and repeats.

TEST(PlanSweep, FortyChannelsEachJudgedAndOnlyTheWeakOneFails) {
  Scratch files;
  const auto path =
      files.write("sweep.toml",
                  std::string("name = \"sweep\"\n[[step]]\nop = \"le-rx\"\nchannels = \"0-39\"\n") +
                      kReceiverLimits);
  const auto outcome = run({"--json", "plan", path}, {"BTHW_TRANSPORT=sim:weak"});
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  const auto lines = plan_lines(outcome);
  // The loop below uses the channel number as an index, so it relies on exactly 40 step lines in
  // channel order. A missing line would shift the ones after it or read past the end.
  ASSERT_EQ(lines.steps.size(), 40u) << outcome.out;
  for (int channel = 0; channel < 40; ++channel) {
    const Json& step = lines.steps[static_cast<std::size_t>(channel)];
    EXPECT_EQ(step["step"], "le-rx ch " + std::to_string(channel));
    EXPECT_EQ(step["arguments"]["channel"], channel);
    // The other 39 must be PASS and not MARGINAL, so this also asks that their loss stays within
    // the 0.15 band of kReceiverLimits. One failing channel does not end the sweep: channels 18 to
    // 39 are still judged.
    EXPECT_EQ(step["verdict"], channel == 17 ? "FAIL" : "PASS") << step.dump();
  }
  EXPECT_EQ(lines.run["failed"], 1);
  EXPECT_EQ(lines.run["passed"], 39);
}

// The counter of the short scenario keeps 8 bits on the top channels: the packet count limit
// catches it where the rate of an 8-bit count would look like a poor receiver.
// A PHY sweep: one step per PHY, each counting the simulated tester's 37-byte packets at their
// interval, 625 us on LE 1M and LE 2M, 3750 us on LE Coded (S=8); windows follow it (30 s per
// 625 us by default), so the LE Coded step is counted whole where LE 1M takes two windows.
TEST(PlanPhys, EachPhyIsAStepCountingAtItsTestersInterval) {
  Scratch files;
  const auto path = files.write("phys.toml", R"(
name = "phys"
[[step]]
op = "le-tx"
channel = 19
phys = ["1m", "2m", "coded", "coded-s2"]
length = 255
[[step]]
op = "le-rx"
channel = 19
phys = ["1m", "2m", "coded"]
duration_s = 50
modulation_index = 1
)");
  const auto outcome = run({"--json", "plan", path, "--tester", "none"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 7u) << outcome.out;
  // Steps come out in plan order, and within one step in the order its phys array lists them. The
  // names follow the pattern op, channel, PHY. The first four are transmitter steps and the last
  // three receiver steps, which the offset of 4 further down depends on.
  const std::vector<std::string> names = {
      "le-tx ch 19 1m", "le-tx ch 19 2m", "le-tx ch 19 coded", "le-tx ch 19 coded-s2",
      "le-rx ch 19 1m", "le-rx ch 19 2m", "le-rx ch 19 coded"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines.steps[i]["step"], names[i]);
    EXPECT_EQ(lines.steps[i]["verdict"], "PASS") << lines.steps[i].dump();
  }
  // Pairs of packet interval in microseconds and number of counting windows, in the order of the
  // three receiver steps. At 30 s per 625 us, 50 s needs two windows on LE 1M and LE 2M. At 3750
  // us the window grows sixfold to 180 s, which holds the 50 s in one.
  const std::vector<std::pair<double, double>> interval_windows = {{625, 2}, {625, 2}, {3750, 1}};
  for (std::size_t i = 0; i < interval_windows.size(); ++i) {
    const Json& step = lines.steps[4 + i];
    SCOPED_TRACE(step.dump());
    const auto [interval_us, windows] = interval_windows[i];
    const Json* packets = measurement(step, "packets");
    const Json* seconds = measurement(step, "duration_s");
    const Json* counted = measurement(step, "windows");
    // One assertion covers the three pointers, because each is dereferenced below.
    ASSERT_TRUE(packets != nullptr && seconds != nullptr && counted != nullptr);
    EXPECT_EQ((*counted)["value"], windows);
    // Works from the duration the step reports, not from the 50 s asked for, so a window that ran
    // a little long does not look like extra packets. For exactly 50 s this gives 80000 packets at
    // 625 us and about 13333 at 3750 us.
    const double expected = (*seconds)["value"].get<double>() * 1e6 / interval_us;
    // Allows 3 % plus two packets for each window, for the packets at a window's two edges. For
    // 80000 expected in two windows that is 2404, and for 13333 in one window about 402. A count
    // taken at the wrong interval would be off by a factor of six and far outside.
    EXPECT_NEAR((*packets)["value"].get<double>(), expected, expected * 0.03 + 2 * windows);
  }
}

// The weak receiver per PHY: on channel 17 LE 1M loses half, LE 2M more, LE Coded a tenth, which
// its limits let pass.
TEST(PlanPhys, TheWeakReceiverFailsItsChannelOnTheUncodedPhysOnly) {
  Scratch files;
  std::string plan = "name = \"weak\"\n";
  // The rates are the inverse of the packet intervals: 1e6 / 625 = 1600 and 1e6 / 3750 = 266.667.
  // They are kept as text because they are pasted into the plan. With the LE 1M rate, the coded
  // step would seem to have lost more than four fifths of its packets.
  for (const auto& [phy, rate] : {std::pair<std::string, std::string>{"1m", "1600"},
                                  std::pair<std::string, std::string>{"2m", "1600"},
                                  std::pair<std::string, std::string>{"coded", "266.667"}}) {
    // Written as a dotted key, the limit stays inside the step that is open, so the next round can
    // simply start a new [[step]].
    plan += "[[step]]\nop = \"le-rx\"\nchannel = 17\nphy = \"" + phy +
            "\"\nduration_s = 30\nexpected_rate = " + rate +
            "\nlimits.packet_error_rate = { max = 0.308 }\n";
  }
  const auto outcome =
      run({"--json", "plan", files.write("weak.toml", plan)}, {"BTHW_TRANSPORT=sim:weak"});
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  const auto lines = plan_lines(outcome);
  // The PHY is part of the step's name as soon as the plan names one, even for a single value.
  // Without it the three steps would share the name "le-rx ch 17" and collapse into one entry of
  // this map.
  EXPECT_EQ(verdicts_of(lines), (std::map<std::string, std::string>{{"le-rx ch 17 1m", "FAIL"},
                                                                    {"le-rx ch 17 2m", "FAIL"},
                                                                    {"le-rx ch 17 coded", "PASS"}}))
      << outcome.out;
  ASSERT_EQ(lines.steps.size(), 3u);
  // In the order of the steps in the plan. Against the 0.308 limit the first two fail and the last
  // passes. The tolerance of 0.03 is narrow enough to keep 0.5 and 0.65 apart, so swapping the two
  // losses would be noticed although both verdicts are FAIL.
  const std::vector<double> losses = {0.5, 0.65, 0.1};
  for (std::size_t i = 0; i < losses.size(); ++i) {
    const Json* per = measurement(lines.steps[i], "packet_error_rate");
    ASSERT_NE(per, nullptr);
    EXPECT_NEAR((*per)["value"].get<double>(), losses[i], 0.03) << lines.steps[i].dump();
  }
}

// In one second about 1600 packets arrive, which clears the minimum of 1000 on channel 36. An
// 8-bit count can't exceed 255, so channel 37 misses the minimum however long it runs. No expected
// count is given, so the packet limit alone decides here.
TEST(PlanSweep, AShortCountFailsItsChannelsMinimum) {
  Scratch files;
  const auto path = files.write("short.toml", R"(
name = "short"
[[step]]
op = "le-rx"
channels = [36, 37]
duration_s = 1
limits.packets = { min = 1000 }
)");
  const auto outcome = run({"--json", "plan", path}, {"BTHW_TRANSPORT=sim:short"});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(verdicts_of(plan_lines(outcome)),
            (std::map<std::string, std::string>{{"le-rx ch 36", "PASS"}, {"le-rx ch 37", "FAIL"}}))
      << outcome.out;
}

// A repeated step stays one step line: its attempts are in the runs array, each with its own
// measurements and verdict, and the statistics are gathered by measurement name. The test
// recomputes minimum, mean and maximum from the runs and compares them with what the tool reports.
TEST(PlanRepeat, JudgesEachRunAndReportsMinMeanMax) {
  Scratch files;
  const auto path = files.write("repeat.toml", R"(
name = "repeat"
[[step]]
op = "le-rx"
channel = 9
repeat = 3
duration_s = 2
limits.packets = { min = 1000 }
)");
  const auto outcome = run({"--json", "plan", path, "--tester", "none"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 1u);
  const Json& step = lines.steps[0];
  EXPECT_EQ(step["repeat"], 3);
  ASSERT_EQ(step["runs"].size(), 3u) << step.dump();
  // The starting values lie outside what a count can reach, so the first run replaces both low and
  // high.
  double low = 1e18, high = 0, sum = 0;
  for (const auto& attempt : step["runs"]) {
    EXPECT_EQ(attempt["verdict"], "PASS");
    const Json* packets = measurement(attempt, "packets");
    ASSERT_NE(packets, nullptr) << attempt.dump();
    const double value = (*packets)["value"].get<double>();
    low = std::min(low, value);
    high = std::max(high, value);
    sum += value;
  }
  const Json& statistics = step["statistics"]["packets"];
  // Minimum and maximum are values taken over from one of the runs, so they must agree exactly.
  // The mean is computed on both sides and may differ in the last bits, which is why it is
  // compared with EXPECT_DOUBLE_EQ.
  EXPECT_EQ(statistics["min"].get<double>(), low);
  EXPECT_EQ(statistics["max"].get<double>(), high);
  EXPECT_DOUBLE_EQ(statistics["mean"].get<double>(), sum / 3);
  EXPECT_EQ(statistics["count"], 3);
  // Two seconds at 1600 packets a second give about 3200. A lowest run above 3000 shows that each
  // attempt counted its full duration, and that the duration was not shared out among the three.
  EXPECT_GT(low, 3000);

  const auto table = run({"plan", path, "--tester", "none"});
  EXPECT_TRUE(contains(table.out, "3 runs, min/mean/max: packets ")) << table.out;
}

// The limit is on the rate, so the expected figure does not depend on how long the window ran:
// about 800 a second against a minimum of 1200 fails both runs.
TEST(PlanRepeat, AFailedRunFailsTheStep) {
  Scratch files;
  // Each run is judged: on the weak channel each receives about 800 packets a second.
  const auto path = files.write("repeat.toml", R"(
name = "repeat"
[[step]]
op = "le-rx"
channel = 17
repeat = 2
duration_s = 2
limits.packets_per_s = { min = 1200 }
)");
  const auto outcome = run({"--json", "plan", path}, {"BTHW_TRANSPORT=sim:weak"});
  EXPECT_EQ(outcome.exit_status, 1);
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 1u);
  EXPECT_EQ(lines.steps[0]["verdict"], "FAIL");
  for (const auto& attempt : lines.steps[0]["runs"]) EXPECT_EQ(attempt["verdict"], "FAIL");
}

// ---------------------------------------------------------------------------------------------
// Hooks.

TEST(PlanHook, SeesTheStepInItsEnvironmentAndItsOutputGoesToTheLog) {
  Scratch files;
  // The hook writes to this file itself, so the test can see its environment without going through
  // the tool's own output.
  const auto seen = files.path("seen");
  // The raw string is closed after ">> " so that the scratch path can be joined in, then opened
  // again to finish the array. The hook appends, because it runs once for each channel of the
  // sweep and a plain redirect would leave just the line of channel 5.
  const auto path = files.write("hook.toml", R"(
name = "hooks"
[[step]]
op = "le-rx"
channels = [4, 5]
duration_s = 0.5
before = ["sh", "-c", "echo $BTHW_STEP $BTHW_STEP_OP $BTHW_ARG_CHANNEL $BTHW_ARG_DURATION_S >> )" +
                                                 seen + R"("]
after = ["sh", "-c", "echo after $BTHW_STEP_VERDICT"]
)");
  const auto outcome = run({"plan", path}, {"BTHW_LOG_LEVEL=E"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  // If the hook did not run, the file can't be opened, both reads leave empty strings and the
  // comparisons below fail with a clear message.
  std::ifstream file(seen);
  std::string first, second;
  std::getline(file, first);
  std::getline(file, second);
  // The step's name itself contains blanks, so the line reads as name "le-rx ch 4", op "le-rx",
  // channel 4 and duration 0.5. The arguments are those of the expanded step: the hook gets its
  // one channel, not the list [4, 5].
  EXPECT_EQ(first, "le-rx ch 4 le-rx 4 0.5");
  EXPECT_EQ(second, "le-rx ch 5 le-rx 5 0.5");
  // The first "after: " is the prefix the tool gives to the hook's lines, and the second "after"
  // is what the script prints. The text goes to stderr so that the table or JSON on stdout can be
  // read without hook output mixed in.
  EXPECT_TRUE(contains(outcome.err, "after: after PASS\n")) << outcome.err;
  EXPECT_FALSE(contains(outcome.out, "after PASS")) << outcome.out;
}

// A failing before hook puts an ERROR on its own step alone. The operation and the after hook are
// left out, and since the step does not ask to stop, the reset that follows still runs and passes.
// The run ends with 3, the status for an ERROR.
TEST(PlanHook, ABeforeCommandThatFailsMakesTheStepAnErrorAndItsOperationIsNotRun) {
  Scratch files;
  const auto path = files.write("hook.toml", R"(
name = "hooks"
[[step]]
op = "le-rx"
channel = 4
before = ["sh", "-c", "echo tester offline; exit 3"]
after = ["sh", "-c", "echo after ran"]
[[step]]
op = "reset"
)");
  const auto outcome = run({"-v", "--json", "plan", path});
  EXPECT_EQ(outcome.exit_status, 3);
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 2u) << outcome.out;
  EXPECT_EQ(lines.steps[0]["verdict"], "ERROR");
  EXPECT_TRUE(contains(lines.steps[0]["error"].get<std::string>(), "exit status 3"))
      << lines.steps[0].dump();
  // The before hook is the first entry of hooks, with its own status kept apart from the step's
  // error text. The 3 here comes from the script's "exit 3" and has nothing to do with the tool's
  // own exit status, which happens to be the same number.
  EXPECT_EQ(lines.steps[0]["hooks"][0]["exit_status"], 3);
  EXPECT_EQ(lines.steps[1]["verdict"], "PASS");
  EXPECT_TRUE(contains(outcome.err, "before: tester offline\n")) << outcome.err;
  EXPECT_FALSE(contains(outcome.err, "after ran")) << outcome.err;
  // An ERROR verdict alone would not show whether the receiver was started and then thrown away.
  // Finding no trace of the start call on stderr shows that the hook's failure came first and held
  // the operation back.
  EXPECT_TRUE(written(outcome.err, "HW_TEST_BT_LE_Rx_start").empty());
}

// A string is split on blanks and run without a shell: its ; and $ reach the command as text.
TEST(PlanHook, RunsWithoutAShellUnlessThePlanAsksForOne) {
  Scratch files;
  // Split on blanks, this is the argument list echo, "one;two", "$BTHW_STEP". Through a shell the
  // same text is two commands, "echo one" and "two", so one string shows both ways of running it.
  const std::string step = "[[step]]\nop = \"reset\"\nbefore = \"echo one;two $BTHW_STEP\"\n";
  const auto plain = files.write("plain.toml", "name = \"plain\"\n" + step);
  const auto outcome = run({"plan", plain}, {"BTHW_LOG_LEVEL=E"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "before: one;two $BTHW_STEP\n")) << outcome.err;

  // The extra line can be appended because the text ends inside the step, so shell = true becomes
  // a key of that step.
  const auto shell = files.write("shell.toml", "name = \"shell\"\n" + step + "shell = true\n");
  const auto through_shell = run({"plan", shell}, {"BTHW_LOG_LEVEL=E"});
  // The shell prints "one" and then looks for a command named "two". It finds none, which makes
  // the hook's status non-zero and the step an ERROR, and that gives exit status 3.
  EXPECT_EQ(through_shell.exit_status, 3);
  EXPECT_TRUE(contains(through_shell.err, "before: one\n")) << through_shell.err;
}

// Two ways a hook can fail without a status of its own: it can't be started, or it does not end in
// time. Both steps are expected in the output, so the first ERROR does not keep the second from
// being tried. The error text names the command in one case and the time limit in the other.
TEST(PlanHook, ACommandThatDoesNotExistOrOutlivesItsTimeoutIsAnError) {
  Scratch files;
  const auto path = files.write("hook.toml", R"(
name = "hooks"
[[step]]
op = "reset"
before = "/nonexistent/rf-tester --channel 3"
[[step]]
op = "reset"
before = ["sleep", "30"]
hook_timeout_s = 0.2
)");
  const auto outcome = run({"--json", "plan", path});
  EXPECT_EQ(outcome.exit_status, 3);
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 2u) << outcome.out;
  EXPECT_EQ(lines.steps[0]["verdict"], "ERROR");
  EXPECT_TRUE(contains(lines.steps[0]["error"], "cannot run /nonexistent/rf-tester"))
      << lines.steps[0].dump();
  EXPECT_EQ(lines.steps[1]["verdict"], "ERROR");
  EXPECT_TRUE(contains(lines.steps[1]["error"], "still running after 0.2 s"))
      << lines.steps[1].dump();
}

// Whatever a hook leaves behind, the step ends by its deadline: the hook's process group is
// ended when the hook ends or times out, a writer faster than stderr never holds the station,
// and a process that left the group with the output open is named in the step's error.
struct LeftBehindCase {
  const char* name;
  const char* script;  // run by sh -c as the before hook
  // Kept as text because it is pasted into the plan as a TOML number, and the error message the
  // timeout cases expect shows the same digits ("0.5 s").
  const char* timeout_s;
  const char* verdict;
  const char* error;  // a part of the step's error, "" for none
};

class HookLeavesBehind : public ::testing::TestWithParam<LeftBehindCase> {};

// Runs one script as a before hook and checks three things: the tool returned in time, the step
// has the expected verdict and error, and a background child whose process id was written down is
// gone. The reset itself succeeds, so an ERROR here comes from the hook.
TEST_P(HookLeavesBehind, TheStepEndsByItsDeadline) {
  const LeftBehindCase& c = GetParam();
  Scratch files;
  const auto pid_file = files.path("pid");
  std::string script = c.script;
  // PIDFILE stands in the script for a path known just at run time, and 7 is its length. The first
  // occurrence alone is replaced. Scripts without the word are left as they are, and the process
  // check at the end then finds no file and does nothing.
  if (const auto at = script.find("PIDFILE"); at != std::string::npos) {
    script.replace(at, 7, pid_file);
  }
  // The script goes into a TOML literal string in single quotes, so its $ and backslashes reach
  // the shell unchanged. A literal string has no escapes, so a script in the table must not
  // contain a single quote.
  const auto path = files.write("hook.toml", std::string(R"(
name = "hooks"
[[step]]
op = "reset"
before = ["sh", "-c", ')") + script +
                                                 "']\nhook_timeout_s = " + c.timeout_s + "\n");
  RunOptions options = fast({"BTHW_LOG_LEVEL=E"});
  // Bounds the tool from outside. The hook deadlines are 3 s at most, so reaching 30 s means the
  // tool was held up by something the hook left behind, which is what the next assertion reports.
  options.timeout_seconds = 30;
  const auto outcome = run_tool({"--json", "plan", path}, options);
  // The message shows just the first 2000 bytes, because several scripts run "yes", which writes
  // without end.
  ASSERT_FALSE(outcome.timed_out) << outcome.err.substr(0, 2000);
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 1u) << outcome.out;
  EXPECT_EQ(lines.steps[0]["verdict"], c.verdict) << lines.steps[0].dump();
  // value() gives "" when the step has no error key, so a passing step needs no separate case.
  const std::string error = lines.steps[0].value("error", "");
  if (std::string(c.error).empty()) {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_TRUE(contains(error, c.error)) << error;
  }
  // A background child of the hook's has gone with its group (or is a zombie on its way out).
  std::ifstream pid_text(pid_file);
  long pid = 0;
  // Reading fails when the script wrote no process id, and the check is skipped.
  if (pid_text >> pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    // A stat line looks like "123 (sleep) S 1 ...", with the state after the command's name. The
    // name may itself contain blanks and brackets, so the search is for the last ") " and the
    // state is the character two places on.
    const auto state_at = fields.rfind(") ");
    // When the process is gone the file can't be opened and the line is empty, so no bracket is
    // found. X, the kernel's own letter for a dead process, then stands for that. A sleeper that
    // was still alive would show S and fail the check.
    const char state = state_at == std::string::npos ? 'X' : fields[state_at + 2];
    EXPECT_TRUE(state == 'X' || state == 'Z') << fields;
  }
}

// The scripts that use "setsid" start their writer in a new session, and so in a new process
// group, where ending the hook's group does not reach it. Those two are expected to be an ERROR,
// even when the hook itself ended with status 0. A child that stays in the group is ended without
// a trace, and the step passes. In the timeout cases the script's own foreground command outlasts
// 0.5 s.
INSTANTIATE_TEST_SUITE_P(
    PlanHook, HookLeavesBehind,
    ::testing::Values(
        LeftBehindCase{"AWriterInTheBackground", "(yes x &); exit 0", "3", "PASS", ""},
        LeftBehindCase{"ASleeperInTheBackground", "sleep 30 & echo $! > PIDFILE; exit 0", "3",
                       "PASS", ""},
        LeftBehindCase{"AWriterThatLeftTheGroup", "setsid yes x & exit 0", "3", "ERROR",
                       "left its process group and kept its output open"},
        LeftBehindCase{"ATimeoutWithAWriterThatLeftTheGroup", "setsid yes x & sleep 30", "0.5",
                       "ERROR", "still running after 0.5 s; a process it started left its"},
        LeftBehindCase{"ATimeoutWithAWriterInTheGroup", "yes x", "0.5", "ERROR",
                       "still running after 0.5 s"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A hook that prints without line feeds: its line is cut at 4096 bytes, said so, and the rest of
// it dropped; the next line comes whole.
TEST(PlanHook, ALineLongerThanTheBoundIsCutAndSaidSo) {
  Scratch files;
  // Makes 32 MiB of x without a line feed, then a line feed, then "done" with none after it. The
  // backslash is doubled for TOML: the basic string turns it into one, so tr is given \000, the
  // zero byte. The last word also checks that a final line without a line feed is still logged.
  const auto path = files.write("hook.toml", R"(
name = "hooks"
[[step]]
op = "reset"
before = ["sh", "-c", "head -c 33554432 /dev/zero | tr '\\000' x; echo; printf done"]
)");
  RunOptions options = fast({"BTHW_LOG_LEVEL=E"});
  options.timeout_seconds = 30;
  const auto outcome = run_tool({"plan", path}, options);
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out;
  const std::string cut =
      "before: " + std::string(4096, 'x') + " [line cut: a hook's line is kept to 4096 bytes]\n";
  EXPECT_TRUE(contains(outcome.err, cut)) << outcome.err.substr(0, 200);
  // Joining the two lines in one search shows that nothing lies between them: the rest of the long
  // line is dropped and not passed on as further lines.
  EXPECT_TRUE(contains(outcome.err, cut + "before: done\n")) << outcome.err.substr(4000, 400);
  // The cut line takes a little over 4096 bytes, so 8192 leaves room for a few other log lines but
  // not for a second piece of the long one.
  EXPECT_LT(outcome.err.size(), 8192u);
}

// ---------------------------------------------------------------------------------------------
// Interruption.

TEST(PlanInterrupt, AbortsTheRunningStepSkipsTheRestAndExitsWithTheSignal) {
  // Interrupts a plan of three steps during its second one. Each step still gets a line in the
  // output: the finished one keeps its PASS, the running one is ABORTED and the one not yet
  // started is SKIPPED.
  Scratch files;
  const auto path = files.write("long.toml", kLongPlan);
  RunOptions options = fast();
  options.signals = {{0, SIGINT}};
  // This text is part of the JSON line for the reset step, which is printed when that step is
  // done. Waiting for it, not for a fixed time, ties the signal to the plan's progress, however
  // slow the machine is.
  options.signal_when = "\"step\":\"reset\"";
  const auto outcome = run_tool({"--json", "plan", path}, options);
  // 128 plus the signal's number is how a shell reports a process ended by a signal, so for SIGINT
  // (2) the caller sees 130.
  EXPECT_EQ(outcome.exit_status, 128 + SIGINT) << outcome.out << outcome.err;
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 3u) << outcome.out;
  EXPECT_EQ(lines.steps[0]["verdict"], "PASS");
  EXPECT_EQ(lines.steps[1]["verdict"], "ABORTED");
  EXPECT_EQ(lines.steps[2]["verdict"], "SKIPPED");
  EXPECT_EQ(lines.run["verdict"], "ABORTED");
  // The counts keep the two kinds apart: the step that was cut short is not counted among the
  // skipped.
  EXPECT_EQ(lines.run["aborted"], 1);
  EXPECT_EQ(lines.run["skipped"], 1);
}

// ---------------------------------------------------------------------------------------------
// Plans are checked whole: each fault names its line and column, exit status 2, and no
// controller is opened (the library's entry trace of HW_TEST_BT_init never appears).

struct MalformedPlan {
  const char* name;
  // The whole file, so that the line numbers in place count from its first line. Cases that begin
  // with kHead have their own first line at 3.
  std::string text;
  std::string place;  // LINE:COLUMN
  // The start of the message is enough. The check looks for it right behind the place and leaves
  // open what follows, so long lists of accepted names can be cut short here.
  std::string message;
};

class PlanRefused : public ::testing::TestWithParam<MalformedPlan> {};

// Path, place and message are searched for as one string, so a right message at a wrong place
// fails. A refused plan prints nothing on stdout, which keeps a caller that reads JSON from taking
// part of a result for a whole one.
TEST_P(PlanRefused, NamesTheLineAndColumnAndOpensNoController) {
  Scratch files;
  const auto path = files.write("bad.toml", GetParam().text);
  const auto outcome = run({"plan", path});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(contains(outcome.err, path + ":" + GetParam().place + ": " + GetParam().message))
      << outcome.err;
  EXPECT_TRUE(log_lines(outcome.err).empty()) << outcome.err;
}

// Two lines long, with the [[step]] at 2:1, which is where a fault about something missing from
// the step is placed. It is a std::string so that the cases can join literals to it with +.
const std::string kHead = "name = \"bad\"\n[[step]]\n";

// Places count from 1 and point at the smallest thing at fault. An unknown key is marked at the
// key, a bad value at the value: "duration_s = " is 13 characters, so "long" is at column 14. In
// "channels = [1, 300]" it is the element at column 16, while a range in a string is marked where
// the string starts. A fault of the whole plan is at 1:1. A window that suits one PHY of a sweep
// is still refused when it is too long for another.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanRefused,
    ::testing::Values(
        MalformedPlan{"NotToml", kHead + "op = \"reset\n", "3:12", "Error while parsing"},
        MalformedPlan{"NoName", "[[step]]\nop = \"reset\"\n", "1:1", "the plan has no name"},
        MalformedPlan{"NoSteps", "name = \"x\"\n", "1:1", "the plan has no steps"},
        MalformedPlan{
            "UnknownTopKey", "name = \"x\"\nlimit = 3\n[[step]]\nop = \"reset\"\n", "2:1",
            "unknown key \"limit\" in the plan; accepted: name, description, unit, station"},
        MalformedPlan{
            "UnitNotAsk", "name = \"x\"\nunit = \"SN-1\"\n[[step]]\nop = \"reset\"\n", "2:8",
            "unit = \"SN-1\"; accepted: \"ask\" (the serial itself is given with --unit)"},
        MalformedPlan{"UnknownStationKey", "name = \"x\"\n[station]\nbaud = 9600\n", "3:1",
                      "unknown key \"baud\" in [station]; accepted: transport, read_wait_ms"},
        MalformedPlan{"UnknownOp", kHead + "op = \"warp\"\n", "3:6",
                      "unknown op \"warp\"; accepted: reset, tx-only, nonsignal-rx"},
        MalformedPlan{"NoOp", kHead + "name = \"x\"\n", "2:1", "[[step]] 1 has no op"},
        MalformedPlan{"UnknownStepKey", kHead + "op = \"le-tx\"\nchannel = 1\npower = 3\n", "5:1",
                      "unknown key \"power\" in [[step]] 1 (op le-tx); accepted: "},
        MalformedPlan{"WrongType", kHead + "op = \"tx-only\"\nduration_s = \"long\"\n", "4:14",
                      "duration_s must be a number, not a string"},
        MalformedPlan{"ByteTooLarge", kHead + "op = \"tx-only\"\nbyte_7 = 256\n", "4:10",
                      "byte_7 = 256 does not fit; accepted: 0 to 255 (0xFF)"},
        MalformedPlan{"ChannelTooLarge", kHead + "op = \"le-rx\"\nchannels = [1, 300]\n", "4:16",
                      "a channel = 300 does not fit; accepted: 0 to 39"},
        MalformedPlan{"RangeBackwards", kHead + "op = \"le-rx\"\nchannels = \"39-0\"\n", "4:12",
                      "channels = \"39-0\": range 39-0 runs backwards"},
        MalformedPlan{"NoChannel", kHead + "op = \"le-rx\"\n", "2:1",
                      "[[step]] 1 (op le-rx) needs channel = N or channels"},
        MalformedPlan{"NegativeDuration", kHead + "op = \"le-tx\"\nchannel = 1\nduration_s = -1\n",
                      "5:14", "duration_s = -1 is out of range; accepted: 0 to 1e+06"},
        MalformedPlan{"WindowTooShort", kHead + "op = \"le-rx\"\nchannel = 1\nwindow_s = 0.5\n",
                      "5:12", "window_s = 0.5 is out of range; accepted: 1 to 40 s"},
        MalformedPlan{"WindowTooLongForThePhy",
                      kHead + "op = \"le-rx\"\nchannel = 1\nphys = [\"coded\", \"2m\"]\n"
                              "window_s = 100\n",
                      "6:12", "window_s = 100 is out of range; accepted: 1 to 40 s"},
        MalformedPlan{"UnknownPhy", kHead + "op = \"le-tx\"\nchannel = 1\nphy = \"3m\"\n", "5:7",
                      "phy = \"3m\"; accepted: \"1m\", \"2m\", \"coded\", \"coded-s2\""},
        MalformedPlan{"UnknownPhyInTheSweep",
                      kHead + "op = \"le-rx\"\nchannel = 1\nphys = [\"1m\", \"S8\"]\n", "5:15",
                      "\"S8\" is not a PHY; accepted: \"1m\""},
        MalformedPlan{"PhyAndPhys",
                      kHead + "op = \"le-rx\"\nchannel = 1\nphy = \"1m\"\nphys = [\"2m\"]\n", "6:8",
                      "phy and phys together; give one of them"},
        MalformedPlan{"ModulationIndexTwo",
                      kHead + "op = \"le-rx\"\nchannel = 1\nmodulation_index = 2\n", "5:20",
                      "modulation_index = 2 does not fit; accepted: 0 to 1"},
        MalformedPlan{"RepeatZero", kHead + "op = \"reset\"\nrepeat = 0\n", "4:10",
                      "repeat = 0 does not fit; accepted: 1 to 10000"},
        MalformedPlan{"OnFailWord", kHead + "op = \"reset\"\non_fail = \"halt\"\n", "4:11",
                      "on_fail = \"halt\"; accepted: \"continue\", \"stop\""},
        MalformedPlan{"UnknownMeasurement",
                      kHead + "op = \"le-rx\"\nchannel = 1\nlimits.per = { max = 0.3 }\n", "5:8",
                      "unknown measurement \"per\" of le-rx; accepted: packets, packets_per_s, "
                      "packet_error_rate"},
        MalformedPlan{"LimitWithoutExpected",
                      kHead + "op = \"le-rx\"\nchannel = 1\n[step.limits]\npacket_error_rate = { "
                              "max = 0.308 }\n",
                      "6:1", "a limit on packet_error_rate needs what the tester sent"},
        MalformedPlan{"MinAboveMax",
                      kHead + "op = \"inquiry\"\n[step.limits]\ndevices = { min = 3, max = 1 }\n",
                      "5:11", "limits.devices: min 3 is above max 1"},
        MalformedPlan{"MarginalOutsideTheLimits",
                      kHead + "op = \"le-rx\"\nchannel = 1\nexpected = 100\n[step.limits]\n"
                              "packet_error_rate = { max = 0.3, marginal_max = 0.5 }\n",
                      "7:21", "limits.packet_error_rate: marginal_max 0.5 is above max 0.3"},
        MalformedPlan{"EmptyLimits", kHead + "op = \"inquiry\"\nlimits.devices = {}\n", "4:18",
                      "limits.devices: no limit given"},
        MalformedPlan{"BadAddress",
                      kHead + "op = \"inquiry\"\nlimits.require_address = \"00:11\"\n", "4:26",
                      "require_address = \"00:11\"; accepted: an address such as"},
        MalformedPlan{"ShellWithArgv",
                      kHead + "op = \"reset\"\nshell = true\nbefore = [\"echo\", \"x\"]\n", "5:10",
                      "before must be a string when shell = true"},
        MalformedPlan{"EmptyHook", kHead + "op = \"reset\"\nafter = \"  \"\n", "4:9",
                      "after names no command"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PlanRefused, EveryFaultIsReportedInFileOrder) {
  Scratch files;
  const auto path = files.write("bad.toml", kHead +
                                                "op = \"warp\"\n[[step]]\nop = \"tx-only\"\n"
                                                "byte_8 = 999\nbogus = 1\n");
  const auto outcome = run({"plan", path});
  EXPECT_EQ(outcome.exit_status, 2);
  const auto lines = lines_of(outcome.err);
  ASSERT_EQ(lines.size(), 4u) << outcome.err;
  EXPECT_EQ(lines[0].rfind(path + ":3:6: unknown op", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(path + ":6:10: byte_8 = 999", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind(path + ":7:1: unknown key \"bogus\"", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "bt-hw-test: the plan " + path + " was not run: 3 faults");
}

// The ops a plan accepts and the subcommands come from one table of operations: each op the
// plan reader names is a subcommand of its own.
TEST(PlanRefused, EveryOpAPlanAcceptsIsASubcommand) {
  // Gets the list of operations from the tool itself, by provoking the message for an unknown op
  // and reading the names out of it.
  Scratch files;
  const auto path = files.write("warp.toml", kHead + "op = \"warp\"\n");
  const auto outcome = run({"plan", path});
  const std::string marker = "accepted: ";
  const auto at = outcome.err.find(marker);
  ASSERT_NE(at, std::string::npos) << outcome.err;
  // Takes the text from behind the marker to the end of that line. The length is the distance from
  // the marker to the line feed, less the marker itself.
  std::istringstream names(
      outcome.err.substr(at + marker.size(), outcome.err.find('\n', at) - at - marker.size()));
  std::vector<std::string> ops;
  for (std::string name; std::getline(names, name, ',');) {
    // Splitting on commas leaves a blank in front of each name but the first, which is removed
    // here.
    ops.push_back(name.substr(name.find_first_not_of(' ')));
  }
  // The order is compared too. An operation that is added, renamed or moved needs this list
  // changed as well.
  EXPECT_EQ(ops, (std::vector<std::string>{"reset", "tx-only", "nonsignal-rx", "test-mode",
                                           "inquiry", "le-tx", "le-rx"}));
  for (const auto& op : ops) {
    const auto help = run({op, "--help"});
    EXPECT_EQ(help.exit_status, 0) << op << help.err;
    EXPECT_TRUE(contains(help.out, "bt-hw-test " + op)) << op << help.out;
  }
}

// A plan that can't be read ends with 2, the same status as a malformed one, and the message
// carries the system's own reason.
TEST(PlanRefused, AMissingFileIsAUsageError) {
  const auto outcome = run({"plan", "/nonexistent/plan.toml"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(contains(outcome.err, "/nonexistent/plan.toml: cannot read the plan: No such file"))
      << outcome.err;
}

// What the TOML parser is never given, and sweeps that would repeat themselves or run without
// end: each refused at its place, in the same way.

std::string repeated(const std::string& part, std::size_t count, const std::string& joint = "") {
  std::string text;
  // The joint goes between parts, not before the first or after the last: repeated("k", 3, ".")
  // gives "k.k.k". A count of 0 gives an empty string.
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : joint) + part;
  return text;
}

// 26 steps of 40 channels on 4 PHYs: the 26th takes the plan past 4096 steps.
std::string wide_sweeps() {
  std::string text = "name = \"wide\"\n";
  for (int i = 0; i < 26; ++i) {
    text +=
        "[[step]]\nop = \"le-tx\"\nchannels = \"0-39\"\n"
        "phys = [\"1m\", \"2m\", \"coded\", \"coded-s2\"]\n";
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PlanRefused,
    ::testing::Values(
        MalformedPlan{"NotUtf8", "name = \"x\xff\"\n", "1:10",
                      "byte 0xFF is not UTF-8; a plan is UTF-8 text"},
        MalformedPlan{"Overlong", kHead + "op = \"reset\" # \xc0\xaf\n", "3:16",
                      "byte 0xC0 is not UTF-8"},
        // A character the parser cannot classify where it looks for blanks.
        MalformedPlan{"BeyondAsciiOutsideAString", "\xef\xba\xbf = 1\n", "1:1",
                      "character U+FEBF outside a string or comment; accepted there: ASCII"},
        // The parser reads a bare word on to its end, quotes and all.
        MalformedPlan{"BeyondAsciiAfterAQuoteInsideAWord",
                      "name = \"x\"\nunit = 0086@p\"\xef\xbb\xbe\"\n", "2:15",
                      "character U+FEFE outside a string or comment"},
        MalformedPlan{"BeyondAsciiAfterABracketInsideAWord",
                      "name = \"x\"\nunit = 0[\"\xef\xb3\xbf\"]\n", "2:11",
                      "character U+FCFF outside a string or comment"},
        MalformedPlan{"ControlCharacter", "name = \"x\"\nexpected_rate = 16\x1a\xc7\xa3\n", "2:19",
                      "control character U+001A outside a string or comment"},
        MalformedPlan{"BeyondAsciiAfterABackslash",
                      "desp = \"\"\"er_sE-\\\xef\xb4\xbf"
                      "e = 1\n\"\"\"\n",
                      "1:18", "character U+FD3F after a backslash; accepted there: ASCII"},
        MalformedPlan{"BeyondAsciiInAQuotedKey", "name = \"x\"\n\"caf\xc3\xa9\" = 1\n", "2:5",
                      "character U+00E9 in a quoted key; accepted there: ASCII"},
        MalformedPlan{"BeyondAsciiAfterALineEndingBackslash",
                      kHead + "op = \"reset\"\nname = \"\"\"a\\\n  \xc2\xa1\"\"\"\n", "5:3",
                      "character U+00A1 first after a line-ending backslash"},
        MalformedPlan{"DottedHeader", "[" + repeated("a", 250000, ".") + "]\n", "1:2",
                      "a key of more than 16 dotted parts; accepted: at most 16"},
        MalformedPlan{"DottedKey", "name = \"x\"\n" + repeated("k", 17, ".") + " = 1\n", "2:1",
                      "a key of more than 16 dotted parts"},
        MalformedPlan{"LongKey", "name = \"x\"\n\"" + std::string(2000, 'k') + "\" = 1\n", "2:1",
                      "a key longer than 1024 bytes"},
        MalformedPlan{"NestedArrays", "a = " + std::string(100000, '[') + "\n", "1:21",
                      "arrays and inline tables nested more than 16 deep; accepted: at most 16"},
        MalformedPlan{"NestedTables", "a = " + repeated("{ b = ", 17) + "\n", "1:101",
                      "arrays and inline tables nested more than 16 deep"},
        MalformedPlan{
            "LargerThanAMebibyte", kHead + repeated("# padding\n", 110000), "104858:5",
            "the plan goes on past 1048576 bytes here; accepted: a plan of at most 1 MiB"},
        MalformedPlan{"ChannelTwice", kHead + "op = \"le-rx\"\nchannels = [1, 2, 1]\n", "4:19",
                      "channel 1 is listed twice; accepted: each once"},
        MalformedPlan{"ChannelTwiceInARange", kHead + "op = \"le-tx\"\nchannels = \"0-5,3\"\n",
                      "4:12", "channels = \"0-5,3\": channel 3 is listed twice"},
        MalformedPlan{"PhyTwice",
                      kHead + "op = \"le-rx\"\nchannel = 1\nphys = [\"1m\", \"2m\", \"1m\"]\n",
                      "5:21", "phy \"1m\" is listed twice; accepted: each once"},
        MalformedPlan{"MoreThan4096Steps", wide_sweeps(), "102:1",
                      "the plan runs more than 4096 steps from this one on (each channel and PHY "
                      "of a sweep is one); accepted: at most 4096"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Refused by its size, however large the file and whatever it holds: a 5-million-element
// channel array, and a file that never ends.
TEST(PlanRefused, AHugePlanIsRefusedInBoundedMemory) {
  Scratch files;
  // The file is about 15 MB, far beyond the 1 MiB bound. Its values would also break the rule
  // against listing a channel twice, yet the size is the fault that is expected, so the bound
  // comes before the contents are looked at.
  const auto huge = files.write(
      "huge.toml", kHead + "op = \"le-rx\"\nchannels = [" + repeated("0", 5'000'000, ", ") + "]\n");
  // A small plan's check is the baseline: a sanitizer build's runtime has a resident set of its
  // own.
  const auto small = files.write("small.toml", kHead + "op = \"le-rx\"\nchannels = [0]\n");
  const auto baseline = run({"plan", small, "--check"});
  ASSERT_EQ(baseline.exit_status, 0) << baseline.err;
  for (const std::string& path : {huge, std::string("/dev/zero")}) {
    const auto outcome = run({"plan", path, "--check"});
    EXPECT_EQ(outcome.exit_status, 2) << path;
    EXPECT_TRUE(contains(outcome.err, path + ":1:") || contains(outcome.err, path + ":4:"))
        << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "the plan goes on past 1048576 bytes here")) << outcome.err;
    // Allows 64 MiB over the small plan's check. Reading /dev/zero to its end is impossible, so
    // that case also shows that reading stops at the bound.
    EXPECT_LT(outcome.peak_memory_kib, baseline.peak_memory_kib + 64 * 1024) << path;
  }
}

// Text beyond ASCII where TOML has it: string values and comments.
TEST(PlanCheck, TakesUtf8InStringsAndComments) {
  Scratch files;
  const auto path =
      files.write("utf8.toml",
                  "name = \"caf\xc3\xa9 \xe2\x82\xac\" # \xc3\xa9t\xc3\xa9\n"
                  "[[step]]\nop = \"reset\"\nname = \"\"\"r\xc3\xa9\\\n  set\"\"\"\n");
  const auto outcome = run({"plan", path, "--check"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  // The multi-line name ends its first line with a backslash, which in TOML removes the line end
  // and the blanks after it, so the two parts join to one word. The same construction is refused
  // above when the first character after the blanks is beyond ASCII; here it is an "s".
  EXPECT_EQ(outcome.out, path + ": caf\xc3\xa9 \xe2\x82\xac, 1 step\n  r\xc3\xa9set: reset {}\n");
}

TEST(PlanOptions, ChannelsOnTheCommandLineAreCheckedAsThePlansAre) {
  Scratch files;
  std::string text = "name = \"many\"\n";
  // Each step has one channel, so the plan itself is a mere 110 steps and valid. It goes past the
  // bound just when --channels gives each of them 40.
  for (int i = 0; i < 110; ++i) text += "[[step]]\nop = \"le-rx\"\nchannel = 1\n";
  const auto path = files.write("many.toml", text);
  const auto twice = run({"plan", path, "--check", "--channels", "0-39,7"});
  EXPECT_EQ(twice.exit_status, 2);
  EXPECT_TRUE(contains(twice.err, "--channels: channel 7 is listed twice")) << twice.err;
  const auto wide = run({"plan", path, "--check", "--channels", "0-39"});
  EXPECT_EQ(wide.exit_status, 2);
  EXPECT_EQ(wide.out, "");
  EXPECT_TRUE(contains(wide.err, "with --channels the plan " + path +
                                     " runs more than 4096 steps from its step at line 308 on"))
      << wide.err;
}

TEST(PlanCheck, ListsTheExpandedStepsWithoutOpeningAController) {
  Scratch files;
  const auto path = files.write("check.toml", R"(
name = "check"
[[step]]
op = "reset"
[[step]]
op = "le-tx"
channels = "38-39"
payload = 2
)");
  const auto outcome = run({"plan", path, "--check"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  // The heading counts steps after expansion: one reset and two channels make 3. The plan gives no
  // duration, so the 1.0 in the listing is the default, which means the listing shows what would
  // be run and not just what was written.
  EXPECT_EQ(outcome.out,
            path + ": check, 3 steps\n  reset: reset {}\n" +
                "  le-tx ch 38: le-tx {\"payload\":2,\"duration_s\":1.0,\"channel\":38}\n" +
                "  le-tx ch 39: le-tx {\"payload\":2,\"duration_s\":1.0,\"channel\":39}\n");
  EXPECT_TRUE(log_lines(outcome.err).empty()) << outcome.err;
}

// ---------------------------------------------------------------------------------------------
// Station settings and the command line over them.

// A [station] transport the host transport would refuse is a fault of the plan, found by --check
// and, in a run, before the record's folder is made.
TEST(PlanStation, ATransportThatCannotBeOpenedIsAFaultOfThePlan) {
  Scratch files;
  const auto path = files.write("station.toml",
                                "name = \"x\"\n[station]\ntransport = \"tcp:127.0.0.1:99999\"\n"
                                "[[step]]\nop = \"reset\"\n");
  const std::string fault = path +
                            ":3:13: transport = \"tcp:127.0.0.1:99999\": expected tcp:HOST:PORT "
                            "with a port from 1 to 65535; accepted: sim, sim:SCENARIO";
  const auto checked = run({"plan", path, "--check"});
  EXPECT_EQ(checked.exit_status, 2);
  EXPECT_TRUE(contains(checked.err, fault)) << checked.err;
  RunOptions options = fast();
  // The record's folder would be made relative to the working directory. Running inside the
  // scratch folder makes the last check look in the right place and keeps a failing test from
  // leaving a folder elsewhere.
  options.working_directory = files.path("");
  const auto ran = run_tool({"plan", path}, options);
  EXPECT_EQ(ran.exit_status, 2);
  EXPECT_TRUE(contains(ran.err, fault)) << ran.err;
  EXPECT_FALSE(std::filesystem::exists(files.path("records")));
}

TEST(PlanStation, TheTransportOfThePlanGivesWayToTheCommandLine) {
  Scratch files;
  const auto path = files.write("station.toml", R"(
name = "station"
[station]
transport = "sim:alone"
read_wait_ms = 300
[[step]]
op = "inquiry"
limits.devices = { min = 1 }
)");
  // In the plan's own scenario no device answers, so the minimum of one fails. The same file
  // passes below once --transport replaces the scenario, which shows that the difference comes
  // from the option.
  EXPECT_EQ(run({"plan", path}).exit_status, 1);
  const auto overridden = run({"--transport", "sim", "plan", path});
  EXPECT_EQ(overridden.exit_status, 0) << overridden.out << overridden.err;

  // The read wait: the plan's over the environment's, the command line's over both.
  const auto wait_of = [&](const std::vector<std::string>& arguments) {
    const auto outcome = run(arguments, {"BTHW_TRANSPORT_TIMEOUT_MS=700"});
    return Json::parse(outcome.station)["read_wait_ms"];
  };
  EXPECT_EQ(wait_of({"--json", "--transport", "sim", "plan", path}), 300);
  EXPECT_EQ(wait_of({"--json", "--transport", "sim", "--read-wait-ms", "200", "plan", path}), 200);
  EXPECT_EQ(wait_of({"--json", "--transport", "sim", "reset"}), 700);
}

TEST(PlanOptions, TheCommandLineSetsChannelsDurationAndTheTestersCount) {
  Scratch files;
  const auto path = files.write("options.toml", R"(
name = "options"
[[step]]
op = "le-rx"
channel = 3
expected = 5
limits.packet_error_rate = { max = 0.308 }
)");
  // The plan's expected = 5 would make thousands of received packets an ERROR. The run can end
  // with 0 just because --expected-rate takes the place of that count and does not stand beside
  // it.
  const auto outcome = run({"--json", "plan", path, "--tester", "none", "--channels", "7-8", "-d",
                            "10", "--expected-rate", "1600"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 2u) << outcome.out;
  EXPECT_EQ(lines.steps[0]["step"], "le-rx ch 7");
  EXPECT_EQ(lines.steps[1]["arguments"]["channel"], 8);
  EXPECT_EQ(lines.steps[0]["arguments"]["duration_s"], 10.0);
  // The rate times the window that really ran, not the 10 s asked for.
  const Json& values = lines.steps[0]["values"];
  // The tolerance of 2 covers rounding to whole packets. At 1600 a second it is worth little more
  // than a millisecond, so using the requested 10 s would be noticed as soon as the window ran
  // longer than that.
  EXPECT_NEAR(values["expected"].get<double>(), 1600 * values["duration_s"].get<double>(), 2);
  EXPECT_GE(values["packet_error_rate"].get<double>(), 0);
}

// Each option over the plan's steps reaches the argument of every step whose operation has it,
// and no other; one that stands in for another takes its place.
TEST(PlanOptions, EachOptionSetsItsArgumentOnTheStepsThatHaveIt) {
  Scratch files;
  const auto path = files.write("every.toml", R"(
name = "every option"
[[step]]
op = "tx-only"
[[step]]
op = "nonsignal-rx"
[[step]]
op = "test-mode"
[[step]]
op = "inquiry"
[[step]]
op = "le-tx"
channel = 1
[[step]]
op = "le-rx"
channel = 2
expected_rate = 1600
)");
  // Reads the --check listing back into a map from step name to arguments. From "  le-tx ch 1:
  // le-tx {...}" it takes what lies between the two leading blanks and the first ": " as the name,
  // and parses from the first brace on. The heading does not begin with two blanks and is passed
  // over.
  const auto arguments_of = [](const std::string& listing) {
    std::map<std::string, Json> steps;
    for (const auto& line : lines_of(listing)) {
      const auto colon = line.find(": ");
      const auto brace = line.find('{');
      if (line.rfind("  ", 0) != 0 || colon == std::string::npos || brace == std::string::npos) {
        continue;
      }
      steps[line.substr(2, colon - 2)] = Json::parse(line.substr(brace));
    }
    return steps;
  };
  // Each option has its own value, so a value that turns up on the wrong step can be traced to its
  // option.
  const auto given = run({"plan", path, "--check", "-d", "0.5", "-p", "3", "--test-mode-duration",
                          "4", "--timeout", "6", "-e", "900"});
  ASSERT_EQ(given.exit_status, 0) << given.out << given.err;
  auto steps = arguments_of(given.out);
  ASSERT_EQ(steps.size(), 6u) << given.out;
  // The duration from -d reaches these four. The test-mode step also has a duration_s, but it is
  // set by --test-mode-duration, so it must show 4 and not 0.5.
  for (const char* step : {"tx-only", "nonsignal-rx", "le-tx ch 1", "le-rx ch 2"}) {
    EXPECT_EQ(steps[step]["duration_s"], 0.5) << step;
  }
  EXPECT_EQ(steps["test-mode"]["power_level"], 3);
  EXPECT_EQ(steps["test-mode"]["duration_s"], 4.0);
  EXPECT_EQ(steps["inquiry"]["timeout_s"], 6.0);
  EXPECT_EQ(steps["le-rx ch 2"]["expected"], 900);
  // The plan gave this step a rate. The count from -e has to remove it, since the two are
  // different ways to say what the tester sent.
  EXPECT_FALSE(steps["le-rx ch 2"].contains("expected_rate")) << steps["le-rx ch 2"];
  // Leaves out test-mode, which has the power level, and le-rx, which has the expected count.
  // Elsewhere either key would mean that an option was written to a step whose operation does not
  // know it.
  for (const char* step : {"tx-only", "nonsignal-rx", "le-tx ch 1", "inquiry"}) {
    EXPECT_FALSE(steps[step].contains("expected")) << step;
    EXPECT_FALSE(steps[step].contains("power_level")) << step;
  }

  // In the plan a count from the command line replaces a rate, but given together on the command
  // line the two contradict each other, and this is refused as a usage error.
  const auto rate = run({"plan", path, "--check", "-e", "900", "--expected-rate", "800"});
  EXPECT_EQ(rate.exit_status, 2) << rate.out;
  EXPECT_TRUE(contains(rate.err, "--expected excludes --expected-rate")) << rate.err;
  const auto zero = run({"plan", path, "--check", "--timeout", "0"});
  EXPECT_EQ(zero.exit_status, 2) << zero.out;
  EXPECT_TRUE(contains(zero.err, "--timeout: must be above 0")) << zero.err;
}

// ---------------------------------------------------------------------------------------------
// Error rates: what was sent is the tester's count, or its rate times the window that really
// ran; a count beyond what was sent is an ERROR, never a negative rate.

TEST(ErrorRate, TheRateCountsOverTheWindowThatRan) {
  const auto outcome = run({"--json", "le-rx", "-c", "0", "-d", "5", "--expected-rate", "1600"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const Json result = result_of(outcome);
  EXPECT_NEAR(result["expected"].get<double>(), 1600 * result["duration_s"].get<double>(), 2);
  const double per = result["packet_error_rate"].get<double>();
  EXPECT_GE(per, 0);
  // With about 8000 packets sent in 5 s, 0.002 leaves room for 16 missing ones at the edges of the
  // window. The upper bound that is checked next may not lie below the rate itself.
  EXPECT_LE(per, 0.002);
  EXPECT_GE(result["packet_error_rate_upper_95"].get<double>(), per);
  EXPECT_LE(result["packet_error_rate_upper_95"].get<double>(), 0.003);
}

TEST(ErrorRate, MoreReceivedThanTheTesterSentIsAnError) {
  // The simulator's tester sends 1600 packets a second: 8000 in 5 s, not 7000.
  const auto outcome = run({"--json", "le-rx", "-c", "0", "-d", "5", "-e", "7000"});
  // As a single operation this ends with 1, while the same fault inside a plan, further down,
  // makes the step an ERROR and the run end with 3. Code that reads the status has to know which
  // of the two it started.
  EXPECT_EQ(outcome.exit_status, 1) << outcome.out;
  const Json result = result_of(outcome);
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(contains(result["error"].get<std::string>(), "more received than sent")) << result;
  // Both keys are expected to be there and to hold null. Taken as a plain difference the rate
  // would be (7000 - 8000) / 7000, about -0.14, and it is withheld instead of being printed or cut
  // to 0.
  EXPECT_EQ(result["diagnosis"], nullptr) << result;
  EXPECT_EQ(result["packet_error_rate"], nullptr);

  Scratch files;
  const auto path = files.write("more.toml", R"(
name = "more"
[[step]]
op = "le-rx"
channel = 3
duration_s = 5
expected = 7000
limits.packet_error_rate = { max = 0.308 }
)");
  const auto plan = run({"--json", "plan", path, "--tester", "none", "--no-record"});
  EXPECT_EQ(plan.exit_status, 3) << plan.out << plan.err;
  const auto lines = plan_lines(plan);
  ASSERT_EQ(lines.steps.size(), 1u) << plan.out;
  EXPECT_EQ(lines.steps[0]["verdict"], "ERROR");
  EXPECT_TRUE(contains(lines.steps[0]["error"].get<std::string>(), "more received than sent"));
}

// The process stopped at the start of every receiver step (as a loaded machine holds it back)
// makes each window run seconds longer than asked: the rate over the window that ran still
// gives an error rate within 0..1 on every channel, and the default one passes.
TEST(ErrorRate, StaysWithinZeroToOneWhenTheWindowsOvershoot) {
  Scratch files;
  const auto path = files.write("held.toml", R"(
name = "held"
[[step]]
op = "le-rx"
channels = "0-7"
duration_s = 2
expected_rate = 1600
limits.packet_error_rate = { max = 0.308 }
)");
  RunOptions options = fast();
  std::size_t held = 0;
  // Called with the child and its output. Each line feed marks a finished step, so the next one is
  // about to start. The number of lines is compared with the holds already made, because one call
  // may bring several new lines at once or none.
  options.on_output = [&held](pid_t child, const std::string& out) {
    const auto steps = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    while (held < steps) {
      ++held;
      // 50 ms held is 5 s of the simulator's clock, at its hundredfold speed.
      kill(child, SIGSTOP);
      usleep(50'000);
      kill(child, SIGCONT);
    }
  };
  const auto outcome =
      run_tool({"--json", "plan", path, "--tester", "none", "--no-record"}, options);
  // A hold that lands inside a start or an end exchange leaves the window's edges uncertain:
  // such a step cannot be judged (ERROR, exit 3), but no hold makes a healthy unit FAIL.
  EXPECT_TRUE(outcome.exit_status == 0 || outcome.exit_status == 3) << outcome.out << outcome.err;
  const auto lines = plan_lines(outcome);
  ASSERT_EQ(lines.steps.size(), 8u) << outcome.out;
  for (const auto& step : lines.steps) {
    // An ERROR is accepted for this one reason; with another error text the step still fails the
    // test.
    if (step["verdict"] != "PASS") {
      EXPECT_EQ(step["verdict"], "ERROR") << step;
      EXPECT_TRUE(contains(step["error"].get<std::string>(), "the window's edges are known only"))
          << step;
      continue;
    }
    // A 2 s window held for 5 s more receives about 7 x 1600 = 11200 packets. Measured against the
    // 3200 of the window asked for, the rate would be far below 0, so staying within 0 and 1 shows
    // that the longer window was used.
    const double per = step["values"]["packet_error_rate"].get<double>();
    EXPECT_GE(per, 0) << step;
    EXPECT_LE(per, 1) << step;
  }
}

// ---------------------------------------------------------------------------------------------
// Limits on the command line of a single operation.

struct LimitOptionCase {
  const char* name;
  // Must begin with the operation's name: the test takes the first element as the label of the
  // readable result, and puts the global --json option in front of it.
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string verdict;
  int exit_status;
};

class LimitOption : public ::testing::TestWithParam<LimitOptionCase> {};

TEST_P(LimitOption, JudgesTheSingleOperation) {
  // A copy, because the parameter is const and the second run needs the arguments without --json.
  auto arguments = GetParam().arguments;
  arguments.insert(arguments.begin(), "--json");
  const auto outcome = run(arguments, GetParam().environment);
  EXPECT_EQ(outcome.exit_status, GetParam().exit_status) << outcome.out << outcome.err;
  EXPECT_EQ(result_of(outcome)["verdict"], GetParam().verdict) << outcome.out;
  const auto readable = run(GetParam().arguments, GetParam().environment);
  EXPECT_EQ(readable.exit_status, GetParam().exit_status);
  // The readable result begins its judgement with the operation's name and the verdict, followed
  // by a comma and the details, which are left open here.
  const std::string op = GetParam().arguments.front();
  EXPECT_TRUE(contains(readable.out, op + ": " + GetParam().verdict + ", ")) << readable.out;
}

// NothingReceived uses a duration of 0, so practically none of the 1000 packets arrive and the
// error rate is far above 0.308. GoodChannel runs in the weak scenario too, but on channel 16: it
// shows that the loss belongs to channel 17, and that three limits can be given together and be
// met.
INSTANTIATE_TEST_SUITE_P(
    Options, LimitOption,
    ::testing::Values(
        // Nothing was received of what the tester says it sent.
        LimitOptionCase{"NothingReceived",
                        {"le-rx", "-c", "1", "-e", "1000", "-d", "0", "--max-per", "0.308"},
                        {},
                        "FAIL",
                        1},
        LimitOptionCase{"WeakChannel",
                        {"le-rx", "-c", "17", "-e", "16000", "-d", "10", "--max-per", "0.308"},
                        {"BTHW_TRANSPORT=sim:weak"},
                        "FAIL",
                        1},
        LimitOptionCase{"GoodChannel",
                        {"le-rx", "-c", "16", "--expected-rate", "1600", "-d", "10", "--max-per",
                         "0.308", "--marginal-per", "0.2", "--min-packets", "10000"},
                        {"BTHW_TRANSPORT=sim:weak"},
                        "PASS",
                        0},
        LimitOptionCase{"NobodyFound",
                        {"inquiry", "--min-devices", "1"},
                        {"BTHW_TRANSPORT=sim:alone"},
                        "FAIL",
                        1},
        LimitOptionCase{"AddressFound",
                        {"inquiry", "--min-devices", "1", "--require-address", "00:5E:10:00:00:03"},
                        {},
                        "PASS",
                        0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The error rate a limit option judges is shown as every view shows a fraction, its limits too:
// in per cent, whatever form the option took it in.
TEST(LimitOption, TheJudgedErrorRateAndItsLimitsAreShownInPerCent) {
  const auto outcome = run(
      {"le-rx", "-c", "1", "-e", "1000", "-d", "0", "--max-per", "0.308", "--marginal-per", "0.2"});
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  std::smatch judged;
  // The pattern has the limits already turned into per cent, 30.8 and 20, and captures just the
  // measured number. It must stop the test when it does not match, since judged[1] is converted
  // below and an empty text makes std::stod throw.
  ASSERT_TRUE(std::regex_search(
      outcome.out, judged,
      std::regex(R"re(; packet_error_rate (\S+) % \[max 30\.8 %, marginal above 20 %\] FAIL)re")))
      << outcome.out;
  // A rate left as a fraction would be at most 1, so a number above 30.8 shows that the value was
  // converted along with its limits.
  EXPECT_GT(std::stod(judged[1]), 30.8) << outcome.out;
  EXPECT_FALSE(contains(outcome.out, "0.308")) << outcome.out;
}

// Without a count or a rate from the tester there is nothing to divide by, so the option is
// refused with status 2 as a usage error, in the same way as a plan with such a limit and no
// expected count.
TEST(LimitOption, AnErrorRateLimitNeedsTheTestersCount) {
  const auto outcome = run({"le-rx", "-c", "1", "--max-per", "0.308"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(contains(outcome.err, "--max-per requires --expected")) << outcome.err;
}

}  // namespace
}  // namespace tool_test
