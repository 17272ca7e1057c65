// bt-hw-test station: serials piped in as a scanner types them, units on several simulated
// fixtures (each unit's tool a process with its own embedded controller), retests, refused
// serials, a limits file over the plan's, and an interruption.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scripted_tester.h"
#include "tool_support.h"

namespace {

using namespace tool_test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every record.json under the folder's records/, by unit and then attempt.
std::vector<Json> read_records(const Scratch& scratch) {
  std::vector<Json> found;
  for (const auto& dir : record_dirs(scratch / "records")) {
    found.push_back(Json::parse(read_text(dir + "/record.json"), nullptr, false));
  }
  std::sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a.value("unit", ""), a.value("attempt", 0)) <
           std::make_pair(b.value("unit", ""), b.value("attempt", 0));
  });
  return found;
}

std::vector<std::string> record_files(const Scratch& scratch) {
  std::vector<std::string> files = record_dirs(scratch / "records");
  for (auto& file : files) file += "/record.json";
  return files;
}

// A plan of a reset and an LE receiver sweep, the units judged on the error rate.
constexpr const char* kSweepPlan = R"(
name = "line"
[unit]
pattern = "SN-[0-9]{4}"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channels = [0, 19]
duration_s = 1
expected_rate = 1600
limits.packet_error_rate = { max = 0.3 }
)";

Outcome station(const std::vector<std::string>& arguments, const std::string& input,
                RunOptions options = fast()) {
  std::vector<std::string> command = {"station"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // No results database unless the test names one.
  if (std::find(arguments.begin(), arguments.end(), "--results") == arguments.end()) {
    command.emplace_back("--no-results");
  }
  options.input = input;
  return run_tool(command, options);
}

// The station's line saying how a unit ended: "A: SN-0001 PASS ...".
std::string verdict_line(const Outcome& outcome, const std::string& serial) {
  for (const auto& line : lines_of(outcome.out)) {
    if (contains(line, ": " + serial + " ") && !contains(line, " started")) return line;
  }
  return {};
}

std::string summary_line(const Outcome& outcome) {
  for (const auto& line : lines_of(outcome.out)) {
    if (line.rfind("station: ", 0) == 0 && contains(line, " passed, ")) return line;
  }
  return {};
}

// A unit's tool is the station's own binary started again, which a user-mode emulator cannot do
// without the host's registration of that machine's binaries: those tests run on the build
// machine and on the device.
#define SKIP_WHERE_UNITS_CANNOT_START()                                             \
  if (!std::string(BTHW_TOOL_LAUNCHER).empty()) {                                   \
    GTEST_SKIP() << "the station cannot start its units under " BTHW_TOOL_LAUNCHER; \
  }

// ---------------------------------------------------------------------------------------------
// Units side by side on simulated fixtures.

TEST(Station, FourUnitsOnTwoFixturesEachARecordOfItsOwn) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  const auto plan = scratch.write("line.toml", kSweepPlan);
  // As a scanner sends them: one serial a line, some ending in \r\n, the last without an end.
  const auto outcome = station({plan, "--fixture", "A=sim", "--fixture", "B=sim", "--records",
                                scratch.path("records"), "--operator", "op-7", "--station", "st-3"},
                               "SN-0001\r\nSN-0002\nSN-0003\r\nSN-0004");
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  // Both fixtures took a unit before either ended.
  const auto lines = lines_of(outcome.out);
  const auto at = [&lines](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&text](const std::string& line) { return contains(line, text); }) -
           lines.begin();
  };
  EXPECT_LT(at("B: SN-0002 started"), at("SN-0001 PASS")) << outcome.out;
  for (const char* serial : {"SN-0001", "SN-0002", "SN-0003", "SN-0004"}) {
    EXPECT_TRUE(contains(verdict_line(outcome, serial), " PASS ")) << serial << outcome.out;
  }
  EXPECT_EQ(summary_line(outcome),
            "station: 4 units, 4 passed, 0 failed, yield 100.0 %; 0 retests, 0 refused")
      << outcome.out;

  const auto records = read_records(scratch);
  ASSERT_EQ(records.size(), 4u);
  std::set<std::string> fixtures;
  for (const auto& record : records) {
    EXPECT_EQ(record["verdict"], "PASS");
    EXPECT_EQ(record["attempt"], 1);
    EXPECT_EQ(record["station"]["operator"], "op-7");
    EXPECT_EQ(record["station"]["station_id"], "st-3");
    EXPECT_EQ(record["files"]["capture"], "capture.btsnoop") << "each attempt its own capture";
    fixtures.insert(record["station"]["fixture"].get<std::string>());
  }
  EXPECT_EQ(fixtures, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(records[0]["unit"], "SN-0001");
  EXPECT_EQ(records[3]["unit"], "SN-0004");
  EXPECT_EQ(validate_records(record_files(scratch)), "");
}

TEST(Station, FixturesSideBySideWriteOneResultsDatabase) {
  SKIP_WHERE_UNITS_CANNOT_START();
  if (!BTHW_HAVE_SQLITE) GTEST_SKIP() << "the tool is built without SQLite";
  Scratch scratch;
  const auto plan = scratch.write("line.toml", kSweepPlan);
  const std::string url = "sqlite:" + scratch.path("records") + "/line.sqlite";
  std::vector<std::string> arguments = {plan, "--records", scratch.path("records"), "--results",
                                        url};
  std::string input;
  for (const char* name : {"A", "B", "C", "D"}) {
    arguments.insert(arguments.end(), {"--fixture", std::string(name) + "=sim"});
  }
  for (int unit = 1; unit <= 8; ++unit) input += "SN-000" + std::to_string(unit) + "\n";
  const auto outcome = station(arguments, input);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  // Four writers at once: each waits its turn, none is told the database cannot be reached.
  EXPECT_FALSE(contains(outcome.err, "results database")) << outcome.err;
  RunOptions options = fast();
  const auto figures = run_tool({"results", "--json", "--results", url}, options);
  ASSERT_EQ(figures.exit_status, 0) << figures.err;
  const auto json = Json::parse(figures.out, nullptr, false);
  ASSERT_EQ(json["plans"].size(), 1u) << figures.out;
  EXPECT_EQ(json["plans"][0]["units"], 8);
  EXPECT_EQ(json["plans"][0]["runs"], 8);
}

TEST(Station, OneDefaultFixtureOnTheTransportGiven) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  const auto plan = scratch.write("line.toml", kSweepPlan);
  // A controller that answers nothing: the unit is an ERROR, the station goes on to the next.
  RunOptions options = fast();
  const auto outcome =
      station({plan, "--records", scratch.path("records")}, "SN-0001\nSN-0002\n", [&] {
        options.environment.push_back("BTHW_TRANSPORT=sim:silent");
        return options;
      }());
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(verdict_line(outcome, "SN-0001"), "1: SN-0001 ERROR")) << outcome.out;
  EXPECT_TRUE(contains(verdict_line(outcome, "SN-0002"), "1: SN-0002 ERROR")) << outcome.out;
  EXPECT_EQ(summary_line(outcome),
            "station: 2 units, 0 passed, 2 failed, yield 0.0 %; 0 retests, 0 refused");
  const auto records = read_records(scratch);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["station"]["transport"], "sim:silent");
  EXPECT_EQ(records[0]["station"]["fixture"], "1");
}

// ---------------------------------------------------------------------------------------------
// Serials the station refuses: a clear line each, no run, the loop going on.

TEST(Station, RefusesSerialsThatBreakThePatternOrHoldControlCharacters) {
  SKIP_WHERE_UNITS_CANNOT_START();
  struct Refused {
    std::string line;
    std::string why;
  };
  const std::vector<Refused> cases = {
      {"SN-12", "\"SN-12\": does not match the plan's pattern SN-[0-9]{4}"},
      {"sn-0001", "\"sn-0001\": does not match the plan's pattern"},
      {"SN-0001 ", "\"SN-0001 \": does not match the plan's pattern"},
      {std::string("SN-\x01") + "001",
       "\"SN-\\x01001\": holds a control character (\\x01) at byte 4"},
      {"SN-0001\t", "\"SN-0001\\x09\": holds a control character (\\x09) at byte 8"},
      {"SN-0\x7f"
       "01",
       "holds a control character (\\x7F) at byte 5"},
      {"SN-0\xc2\x85"
       "01",
       "holds a control character (\\x85) at byte 5"},
      {"SN-0\xff"
       "01",
       "\"SN-0\\xFF01\": byte 5 (\\xFF) is not UTF-8"},
      {"SN-0\rX", "holds a control character (\\x0D) at byte 5"},
      {std::string(300, '7'), "longer than 256 bytes"},
  };
  std::string input = "SN-0001\n";
  for (const auto& one : cases) input += one.line + "\n";
  input += "\n\r\nSN-0001\nSN-0002\n";  // empty lines are no serials; SN-0001 again is refused
  Scratch scratch;
  const auto plan = scratch.write("line.toml", kSweepPlan);
  const auto outcome = station({plan, "--records", scratch.path("records")}, input);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  std::vector<std::string> refused;
  for (const auto& line : lines_of(outcome.out)) {
    if (line.rfind("refused ", 0) == 0) refused.push_back(line);
  }
  ASSERT_EQ(refused.size(), cases.size() + 1) << outcome.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(contains(refused[i], cases[i].why)) << refused[i] << "\nwanted: " << cases[i].why;
    EXPECT_TRUE(contains(refused[i], "; scan it again")) << refused[i];
  }
  // The first SN-0001 still waits or runs when it is scanned again.
  EXPECT_TRUE(contains(refused.back(), "\"SN-0001\": it ")) << refused.back();
  EXPECT_EQ(summary_line(outcome),
            "station: 2 units, 2 passed, 0 failed, yield 100.0 %; 0 retests, 11 refused");
  const auto records = read_records(scratch);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["unit"], "SN-0001");
  EXPECT_EQ(records[1]["unit"], "SN-0002");
}

// ---------------------------------------------------------------------------------------------
// Retests: each attempt a record with its number, the unit's verdict its last attempt's.

TEST(Station, RetestsAUnitOnItsFixtureUpToTheMaximum) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  // The first attempt's hook fails (ERROR); the second finds its mark and passes.
  const std::string mark = scratch.write("mark", "") + ".seen";
  const auto flaky = scratch.write("flaky.toml", R"(
name = "flaky"
[retest]
max = 2
[[step]]
op = "reset"
shell = true
before = "test -e ')" + mark + R"(' || { touch ')" + mark +
                                                     R"('; exit 1; }"
)");
  // A limit no unit meets: FAIL three times.
  const auto failing = scratch.write("failing.toml", R"(
name = "failing"
[retest]
max = 2
on = ["FAIL"]
[[step]]
op = "le-rx"
channel = 3
duration_s = 1
limits.packets = { min = 1e9 }
)");
  // Retested on ERROR only: a FAIL stands at once.
  const auto error_only = scratch.write("error-only.toml", R"(
name = "error-only"
[retest]
max = 3
on = ["ERROR"]
[[step]]
op = "le-rx"
channel = 3
duration_s = 1
limits.packets = { min = 1e9 }
)");
  struct Case {
    std::string plan;
    std::string serial;
    std::vector<std::string> verdicts;  // of the attempts, in order
  };
  for (const auto& one : std::vector<Case>{{flaky, "FLAKY", {"ERROR", "PASS"}},
                                           {failing, "FAILS", {"FAIL", "FAIL", "FAIL"}},
                                           {error_only, "ONCE", {"FAIL"}}}) {
    SCOPED_TRACE(one.serial);
    const auto outcome =
        station({one.plan, "--fixture", "left=sim", "--records", scratch.path("records")},
                one.serial + "\n");
    ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
    std::vector<Json> attempts;
    for (const auto& record : read_records(scratch)) {
      if (record["unit"] == one.serial) attempts.push_back(record);
    }
    ASSERT_EQ(attempts.size(), one.verdicts.size()) << outcome.out;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i]["attempt"], i + 1);
      EXPECT_EQ(attempts[i]["verdict"], one.verdicts[i]);
      EXPECT_EQ(attempts[i]["station"]["fixture"], "left");
    }
    const std::string last = one.verdicts.back();
    EXPECT_TRUE(contains(verdict_line(outcome, one.serial), "left: " + one.serial + " "))
        << outcome.out;
    const std::string final_line = [&] {
      for (const auto& line : lines_of(outcome.out)) {
        if (contains(line, one.serial + " " + last) && !contains(line, "tested again")) return line;
      }
      return std::string();
    }();
    EXPECT_FALSE(final_line.empty()) << outcome.out;
    const int retests = static_cast<int>(one.verdicts.size()) - 1;
    EXPECT_TRUE(contains(summary_line(outcome), std::to_string(retests) + " retest"))
        << summary_line(outcome);
    EXPECT_TRUE(contains(summary_line(outcome), last == "PASS" ? "1 passed" : "1 failed"))
        << summary_line(outcome);
  }
  EXPECT_EQ(validate_records(record_files(scratch)), "");
}

// ---------------------------------------------------------------------------------------------
// A product variant's limits over the plan's.

constexpr const char* kVariantLimits = R"(# variant B: a tighter receiver on the upper channels
[[limits]]
step = "le-rx ch 1*"
measurement = "packet_error_rate"
max = -0.5
)";

TEST(Station, ALimitsFileOverThePlanJudgesTheStepsItNames) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  const auto plan = scratch.write("line.toml", kSweepPlan);
  const auto limits = scratch.write("variant.toml", kVariantLimits);
  // plan takes it as station does.
  const auto single = run_tool({"--json", "plan", plan, "--limits", limits, "--unit", "SN-0009",
                                "--records", scratch.path("records")},
                               fast());
  EXPECT_EQ(single.exit_status, 1) << single.out << single.err;
  const auto outcome = station({plan, "--fixture", "A=sim", "--fixture", "B=sim", "--limits",
                                limits, "--records", scratch.path("records")},
                               "SN-0001\nSN-0002\n");
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(verdict_line(outcome, "SN-0001"), "FAIL")) << outcome.out;
  EXPECT_TRUE(contains(verdict_line(outcome, "SN-0001"), "failing: le-rx ch 19 FAIL"))
      << outcome.out;
  const auto records = read_records(scratch);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    SCOPED_TRACE(record["unit"].dump());
    EXPECT_EQ(record["limits"]["file"], limits);
    // sha256sum of kVariantLimits.
    EXPECT_EQ(record["limits"]["sha256"],
              "a5d168b3583293f8c3273872fa8240b8ba7e987558b09aaf020a2a75fa97ac59");
    ASSERT_EQ(record["steps"].size(), 3u);
    const auto& ch0 = record["steps"][1];
    const auto& ch19 = record["steps"][2];
    EXPECT_EQ(ch0["name"], "le-rx ch 0");
    EXPECT_EQ(ch0["verdict"], "PASS");
    EXPECT_EQ(ch19["name"], "le-rx ch 19");
    EXPECT_EQ(ch19["verdict"], "FAIL");
    for (const auto& measurement : ch19["measurements"]) {
      if (measurement["name"] == "packet_error_rate") {
        EXPECT_EQ(measurement["limits"]["max"], -0.5) << measurement.dump();
      }
    }
    for (const auto& measurement : ch0["measurements"]) {
      if (measurement["name"] == "packet_error_rate") {
        EXPECT_EQ(measurement["limits"]["max"], 0.3) << measurement.dump();
      }
    }
  }
  EXPECT_EQ(validate_records(record_files(scratch)), "");
}

TEST(Station, ALimitsFileIsCheckedLikeAPlanBeforeAnythingRuns) {
  std::string dotted = "a";
  for (int i = 0; i < 250000; ++i) dotted += ".a";
  struct Bad {
    const char* name;
    std::string text;
    std::string message;  // after the file name
  };
  const std::vector<Bad> cases = {
      {"unknown key", "[[limits]]\nstep = \"reset\"\nmeasurement = \"x\"\nmaxx = 1\n",
       ":4:1: unknown key \"maxx\" in [[limits]]; accepted: step, measurement, min, max"},
      {"no step matches", "[[limits]]\nstep = \"le-tx*\"\nmeasurement = \"packets\"\nmin = 1\n",
       ":2:8: step = \"le-tx*\" names no step of the plan"},
      {"not measured there", "[[limits]]\nstep = \"reset\"\nmeasurement = \"packets\"\nmin = 1\n",
       ":3:15: no step that \"reset\" names measures packets"},
      {"impossible", "[[limits]]\nstep = \"le-rx*\"\nmeasurement = \"packets\"\nmin = 5\nmax = 1\n",
       ":1:1: limits.packets: min 5 is above max 1"},
      {"no measurement", "[[limits]]\nstep = \"le-rx*\"\nmax = 1\n",
       ":1:1: [[limits]] has no measurement"},
      {"not a table", "limits = 3\n", ":1:10: limits must be an array of tables: [[limits]]"},
      {"no rows", "name = \"x\"\n", ":1:1: the limits file has no rows"},
      {"not TOML", "[[limits]\n", ":1:"},
      // Kept from the parser as a plan's text is: it recurses on each dotted part and nesting.
      {"dotted header", "[" + dotted + "]\n",
       ":1:2: a key of more than 16 dotted parts; accepted: at most 16"},
      {"nested arrays", "limits = " + std::string(100000, '[') + "\n",
       ":1:26: arrays and inline tables nested more than 16 deep"},
  };
  Scratch scratch;
  const auto plan = scratch.write("line.toml", kSweepPlan);
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const auto limits = scratch.write("bad.toml", one.text);
    const auto outcome =
        station({plan, "--limits", limits, "--records", scratch.path("records")}, "SN-0001\n");
    EXPECT_EQ(outcome.exit_status, 2) << outcome.out << outcome.err;
    EXPECT_TRUE(contains(outcome.err, limits + one.message)) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "the limits " + limits + " have")) << outcome.err;
    EXPECT_TRUE(read_records(scratch).empty());
  }
  // A file without an end is read only as far as its bound, and refused.
  {
    const auto outcome =
        station({plan, "--limits", "/dev/zero", "--records", scratch.path("records")}, "SN-0001\n");
    EXPECT_EQ(outcome.exit_status, 2) << outcome.out << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "/dev/zero:")) << outcome.err;
    EXPECT_TRUE(read_records(scratch).empty());
  }
  // A limit on the error rate of a step that gives no expected count.
  const auto no_expected = scratch.write("no-expected.toml", R"(
name = "no expected"
[[step]]
op = "le-rx"
channel = 1
)");
  const auto limits = scratch.write(
      "per.toml",
      "[[limits]]\nstep = \"le-rx ch 1\"\nmeasurement = \"packet_error_rate\"\nmax = 1\n");
  const auto outcome = run_tool({"plan", no_expected, "--limits", limits, "--no-record"}, fast());
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(contains(outcome.err, limits + ":3:15: a limit on packet_error_rate of le-rx ch 1 "
                                             "needs what the tester sent"))
      << outcome.err;
  // With a tester, which counts what it sent, the same row judges both receiver tests, as the
  // plan's own limits would.
  const auto with_tester = scratch.write("with-tester.toml", R"(
name = "with a tester"
[tester]
kind = "sim"
[[step]]
op = "le-rx"
channel = 1
[[step]]
op = "nonsignal-rx"
)");
  const auto every = scratch.write(
      "every.toml", "[[limits]]\nstep = \"*\"\nmeasurement = \"packet_error_rate\"\nmax = -1\n");
  const auto judged = run_tool({"plan", with_tester, "--limits", every, "--no-record"}, fast());
  EXPECT_EQ(judged.exit_status, 1) << judged.out << judged.err;
  EXPECT_TRUE(
      contains(judged.out, "le-rx ch 1         FAIL     packet_error_rate 0 % [max -100 %]"))
      << judged.out;
  EXPECT_TRUE(
      contains(judged.out, "nonsignal-rx       FAIL     packet_error_rate 0 % [max -100 %]"))
      << judged.out;
}

TEST(Station, PlanFaultsOfUnitAndRetestNameTheirPlace) {
  struct Bad {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string steps = "\n[[step]]\nop = \"reset\"\n";
  const std::vector<Bad> cases = {
      {"bad pattern", "name = \"x\"\n[unit]\npattern = \"SN-[0-9\"\n" + steps,
       ":3:11: pattern \"SN-[0-9\" is not a regular expression"},
      {"unit key", "name = \"x\"\n[unit]\nregex = \"x\"\n" + steps,
       ":3:1: unknown key \"regex\" in [unit]; accepted: pattern, ask"},
      {"retest max", "name = \"x\"\n[retest]\nmax = -1\n" + steps,
       ":3:7: max = -1 does not fit; accepted: 0 to 100"},
      {"retest on", "name = \"x\"\n[retest]\nmax = 1\non = [\"PASS\"]\n" + steps,
       ":4:7: on = \"PASS\"; accepted: an array of \"FAIL\", \"ERROR\", \"MARGINAL\""},
      {"retest without max", "name = \"x\"\n[retest]\non = [\"FAIL\"]\n" + steps,
       ":2:1: [retest] has no max"},
  };
  Scratch scratch;
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const auto plan = scratch.write("bad.toml", one.text);
    const auto outcome = station({plan, "--records", scratch.path("records")}, "SN-0001\n");
    EXPECT_EQ(outcome.exit_status, 2) << outcome.out << outcome.err;
    EXPECT_TRUE(contains(outcome.err, plan + one.message)) << outcome.err;
    EXPECT_TRUE(read_records(scratch).empty());
  }
}

TEST(Station, RefusesFixturesItCannotServe) {
  Scratch scratch;
  const auto plan = scratch.write("line.toml", kSweepPlan);
  const auto profile = scratch.write("bench.toml", "[instrument]\nidentify = \"*IDN?\"\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--fixture", "A"}, "'A' is not a fixture; the form is NAME=TRANSPORT"},
      {{"--fixture", "=sim"}, "'' is not a fixture name"},
      {{"--fixture", "a b=sim"}, "'a b' is not a fixture name"},
      {{"--fixture", "A="}, "fixture A names no transport"},
      {{"--fixture", "A=com3"}, "fixture A: 'com3' is not a transport; the forms are: sim,"},
      {{"--fixture", "A=sim,tester="}, "fixture A: tester= names no tester"},
      {{"--fixture", "A=sim,tester=bench"}, "fixture A: tester=bench is not a tester; accepted:"},
      {{"--fixture", "A=sim,tester=sim,tester=none"}, "fixture A: tester= is given twice"},
      {{"--fixture", "A=sim,tester=sim,colour=red"},
       "fixture A: 'colour=red' is not a tester setting; accepted: tester=KIND, tester-address="},
      {{"--fixture", "A=sim,tester-address="}, "fixture A: tester-address= names no address"},
      {{"--fixture", "A=sim,tester=scpi,tester-address=127.0.0.1:5025"},
       "fixture A: tester-address: '127.0.0.1:5025': the tester's address is tcp:HOST:PORT"},
      {{"--fixture", "A=sim", "--fixture", "B=sim,tester-profile=" + plan},
       "fixture B: tester-profile is for a scpi tester; the plan names no tester (give "
       "tester=scpi)"},
      {{"--fixture", "A=sim,tester=sim,tester-address=tcp:127.0.0.1:5025"},
       "fixture A: tester-address is for a scpi tester; the tester here is sim\n"},
      {{"--fixture", "A=sim,tester=scpi,tester-address=tcp:127.0.0.1:5025"},
       "fixture A: a scpi tester needs tester-profile=FILE or the plan's [tester] profile"},
      {{"--fixture", "A=sim,tester=scpi,tester-address=tcp:127.0.0.1:5025,tester-profile=" + plan},
       "fixture A: tester-profile:\n  " + plan + ":1:1: no [instrument] table"},
      {{"--fixture", "A=sim,tester=command"},
       "fixture A: a command tester needs the plan's [tester] program"},
      {{"--fixture",
        "A=sim,tester=scpi,tester-address=tcp:127.0.0.1:5025,tester-profile=" + profile,
        "--fixture",
        "B=sim,tester=scpi,tester-address=tcp:127.0.0.1:5025,tester-profile=" + profile},
       "fixtures A and B both reach the tester tcp:127.0.0.1:5025: a fixture's own tester serves "
       "it alone"},
      {{"--fixture", "A=sim", "--fixture", "A=sim"}, "fixture A is named twice"},
      {{"--fixture", "A=unix:/tmp/x", "--fixture", "B=unix:/tmp/x"},
       "fixtures A and B both name unix:/tmp/x"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> all = {plan};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto outcome = station(all, "SN-0001\n");
    EXPECT_EQ(outcome.exit_status, 2) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, message)) << outcome.err;
  }
  const auto json = run_tool({"--json", "station", plan}, fast());
  EXPECT_EQ(json.exit_status, 2);
  EXPECT_TRUE(contains(json.err, "station: --json and -v are not taken")) << json.err;
}

// ---------------------------------------------------------------------------------------------
// An RF tester the fixtures share serves one at a time; a fixture's own serves it alone.

// A plug tester that notes each measurement as it begins and ends, and "overlap" when one
// begins while another fixture's is still on (a folder only one can make at a time).
constexpr const char* kNotingPlug = R"(import json, os, sys, time
log, busy = sys.argv[1], sys.argv[1] + ".busy"
def note(text):
    with open(log, "a") as f:
        f.write(text + "\n")
for line in sys.stdin:
    request = json.loads(line)
    kind = request["request"]
    if kind == "identify":
        answer = {"identity": "noting plug"}
    elif kind == "measure_tx":
        try:
            os.mkdir(busy)
        except FileExistsError:
            note("overlap")
        note("begin %d" % os.getpid())
        time.sleep(0.05)
        note("end %d" % os.getpid())
        try:
            os.rmdir(busy)
        except FileNotFoundError:
            pass
        answer = {"measurements": {"tx_power_dbm": 0.0}}
    elif kind == "send_packets":
        answer = {"sent": request["packets"]}
    else:
        break
    print(json.dumps(answer), flush=True)
)";

TEST(Station, ATesterTheFixturesShareServesOneAtATime) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  const auto plug = scratch.write("plug.py", kNotingPlug);
  const auto log = scratch.write("plug.log", "");
  const auto plan = scratch.write("shared.toml", R"(
name = "shared tester"
[tester]
kind = "command"
program = ["python3", ")" + plug + R"(", ")" + log + R"("]
[[step]]
op = "le-tx"
channels = [0, 10, 20, 30]
duration_s = 1
)");
  // A and B share the plan's tester; C has its own (none).
  const auto outcome = station({plan, "--fixture", "A=sim", "--fixture", "B=sim", "--fixture",
                                "C=sim,tester=none", "--records", scratch.path("records")},
                               "SN-1\nSN-2\nSN-3\n");
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(summary_line(outcome), "3 units, 3 passed")) << outcome.out;
  const auto noted = lines_of(read_text(log));
  // Four measurements of each sharing fixture, never two at once.
  EXPECT_EQ(noted.size(), 16u);
  EXPECT_EQ(std::count(noted.begin(), noted.end(), "overlap"), 0) << outcome.out;
  for (std::size_t i = 0; i + 1 < noted.size(); i += 2) {
    EXPECT_EQ(noted[i].substr(0, 6), "begin ");
    EXPECT_EQ(noted[i + 1], "end " + noted[i].substr(6)) << "a measurement cut into by another";
  }
  std::map<std::string, std::string> kinds;
  for (const auto& record : read_records(scratch)) {
    kinds[record["station"]["fixture"].get<std::string>()] =
        record.contains("tester") ? record["tester"].value("kind", "") : "";
  }
  EXPECT_EQ(kinds["A"], "command");
  EXPECT_EQ(kinds["B"], "command");
  EXPECT_NE(kinds["C"], "command");
}

// An SCPI bench: an le-tx step is CONF:FREQ, *OPC?, FETC:POW?;
// an le-rx step CONF:LEV, CONF:COUN, INIT:GEN, *OPC?; each line followed by SYST:ERR?.
constexpr const char* kBenchProfile = R"(
[instrument]
identify = "*IDN?"
reset = ["*RST"]
error_query = "SYST:ERR?"
[measure_tx]
setup = ["CONF:FREQ {frequency_mhz}"]
wait = "*OPC?"
[measure_tx.queries]
tx_power_dbm = "FETC:POW?"
[send_packets]
setup = ["CONF:LEV {power_dbm}", "CONF:COUN {packets}"]
start = "INIT:GEN"
wait = "*OPC?"
)";

void answer_as_a_bench(Instrument& instrument, const std::string& identity) {
  instrument.answer("*IDN?", identity);
  instrument.answer("*OPC?", "1");
  instrument.answer("FETC:POW?", "2.5");
}

// A plan's head for fixtures sharing `bench`, its profile written beside the plan.
std::string shared_bench(const Scratch& scratch, Instrument& bench) {
  answer_as_a_bench(bench, "Maker,RF-1,SN-S,1.0");
  scratch.write("bench.toml", kBenchProfile);
  return "name = \"shared bench\"\n[tester]\nkind = \"scpi\"\naddress = \"" + bench.address() +
         "\"\nprofile = \"bench.toml\"\n";
}

TEST(Station, EachFixtureItsOwnScpiInstrument) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  Instrument bench_a, bench_b;
  answer_as_a_bench(bench_a, "Maker,RF-1,SN-A,1.0");
  answer_as_a_bench(bench_b, "Maker,RF-1,SN-B,1.0");
  const auto profile = scratch.write("bench.toml", kBenchProfile);
  std::string by_channel = kBenchProfile;
  by_channel.replace(by_channel.find("CONF:FREQ {frequency_mhz}"), 25, "CONF:CHAN {channel}");
  const auto channel_profile = scratch.write("channel.toml", by_channel);
  // The plan's own instrument is not there: were it used, its steps would be ERRORs.
  const auto plan = scratch.write("own.toml", R"(
name = "own testers"
[tester]
kind = "scpi"
address = "tcp:127.0.0.1:9"
profile = "bench.toml"
[[step]]
op = "le-tx"
channels = [0, 39]
duration_s = 0.1
limits.tx_power_dbm = { min = 0 }
)");
  // A takes the plan's kind and profile with its own address; B gives all three.
  const auto outcome =
      station({plan, "--fixture", "A=sim,tester-address=" + bench_a.address(), "--fixture",
               "B=sim,tester=scpi,tester-address=" + bench_b.address() +
                   ",tester-profile=" + channel_profile,
               "--records", scratch.path("records")},
              "SN-1\nSN-2\nSN-3\nSN-4\n");
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(summary_line(outcome), "4 units, 4 passed")) << outcome.out;
  std::map<std::string, int> units;
  for (const auto& record : read_records(scratch)) {
    const std::string fixture = record["station"]["fixture"];
    SCOPED_TRACE(fixture);
    ++units[fixture];
    const Json& tester = record["tester"];
    EXPECT_EQ(tester["kind"], "scpi");
    EXPECT_EQ(tester["identity"], fixture == "A" ? "Maker,RF-1,SN-A,1.0" : "Maker,RF-1,SN-B,1.0");
    EXPECT_EQ(tester["address"], fixture == "A" ? bench_a.address() : bench_b.address());
    EXPECT_EQ(tester["profile"]["path"], fixture == "A" ? profile : channel_profile);
  }
  EXPECT_EQ(units["A"] + units["B"], 4);
  // Each bench heard its own fixture's units alone, each through its own profile.
  EXPECT_EQ(bench_a.connections(), units["A"]);
  EXPECT_EQ(bench_b.connections(), units["B"]);
  const auto heard_a = bench_a.lines();
  const auto heard_b = bench_b.lines();
  EXPECT_EQ(std::count(heard_a.begin(), heard_a.end(), "CONF:FREQ 2480"), units["A"]);
  EXPECT_EQ(std::count(heard_b.begin(), heard_b.end(), "CONF:CHAN 39"), units["B"]);
  EXPECT_EQ(std::count(heard_a.begin(), heard_a.end(), "CONF:CHAN 39"), 0);
  EXPECT_EQ(std::count(heard_b.begin(), heard_b.end(), "CONF:FREQ 2480"), 0);
}

TEST(Station, TwoFixturesSharingAnInstrumentNeverInterleaveWithinAStep) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  Instrument bench;
  const auto plan = scratch.write("shared.toml", shared_bench(scratch, bench) + R"(
[[step]]
op = "le-tx"
channels = [0, 13, 26, 39]
duration_s = 10
limits.tx_power_dbm = { min = 0 }
[[step]]
op = "le-rx"
channels = [5, 25]
tester_packets = 100
)");
  const auto outcome = station(
      {plan, "--fixture", "A=sim", "--fixture", "B=sim", "--records", scratch.path("records")},
      "SN-1\nSN-2\nSN-3\nSN-4\n");
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(summary_line(outcome), "4 units")) << outcome.out;
  const auto records = read_records(scratch);
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record["tester"]["identity"], "Maker,RF-1,SN-S,1.0");
    EXPECT_EQ(record["tester"]["address"], bench.address());
    ASSERT_EQ(record["steps"].size(), 6u);
    EXPECT_EQ(record["steps"][0]["verdict"], "PASS") << record["steps"][0].dump();
  }

  // Each unit's tool is a connection of its own. A step begins with its first setup line; its
  // lines, and no other tool's, follow one another until it ends.
  ASSERT_EQ(bench.connections(), 4);
  const auto heard = bench.heard();
  std::map<int, std::vector<std::vector<std::size_t>>> steps;  // by connection: lines' places
  for (std::size_t at = 0; at < heard.size(); ++at) {
    const auto& [connection, line] = heard[at];
    auto& ones = steps[connection];
    const bool begins = line.rfind("CONF:FREQ ", 0) == 0 || line.rfind("CONF:LEV ", 0) == 0;
    if (begins) ones.emplace_back();
    if (!ones.empty()) ones.back().push_back(at);
  }
  int switches = 0;
  for (std::size_t at = 1; at < heard.size(); ++at)
    switches += heard[at].first != heard[at - 1].first;
  std::printf("the shared instrument changed connection %d times in %zu lines\n", switches,
              heard.size());
  for (const auto& [connection, ones] : steps) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    ASSERT_EQ(ones.size(), 6u);
    for (const auto& step : ones) {
      // le-tx's three lines and le-rx's four, each followed by the error query.
      const bool tx = heard[step.front()].second.rfind("CONF:FREQ ", 0) == 0;
      EXPECT_EQ(step.size(), tx ? 6u : 8u);
      EXPECT_EQ(step.back() - step.front() + 1, step.size())
          << "another tool's lines came within the step at line " << step.front();
    }
  }

  // Nor while a unit transmits: each unit's log has the times (one clock for all) at which its
  // transmitter started and ended, and no other unit's tool spoke to the bench in between.
  struct Said {
    std::string unit, at, text;
  };
  std::vector<Said> said;
  for (const auto& file : record_files(scratch)) {
    const Json record = Json::parse(read_text(file), nullptr, false);
    for (const auto& line : lines_of(read_text(fs::path(file).parent_path() / "log.txt"))) {
      if (line.size() > 18) said.push_back({record["unit"], line.substr(0, 18), line});
    }
  }
  int transmissions = 0;
  for (auto start = said.begin(); start != said.end(); ++start) {
    if (!contains(start->text, "HW_TEST_BT_LE_Tx_start #")) continue;
    // Each log's lines are together, in its order.
    const auto end = std::find_if(start, said.end(), [&](const Said& other) {
      return contains(other.text, "HW_TEST_BT_LE_Tx_end #");
    });
    ASSERT_NE(end, said.end()) << start->text;
    ASSERT_EQ(end->unit, start->unit) << start->text;
    ++transmissions;
    for (const auto& other : said) {
      if (other.unit == start->unit || !contains(other.text, "tester scpi: > ")) continue;
      EXPECT_FALSE(other.at > start->at && other.at < end->at)
          << other.unit << " spoke to the bench while " << start->unit
          << " transmitted: " << other.text;
    }
  }
  EXPECT_EQ(transmissions, 16);
}

// ---------------------------------------------------------------------------------------------
// Ctrl-C or SIGTERM: no more serials, the running units ABORTED with whole records.

// The station on fixtures A and B, the scanner's input not ended, and `signal` sent `after`
// seconds once B's unit (the second serial) has started.
Outcome stopped_station(const std::string& plan, const Scratch& scratch, const std::string& serials,
                        int signal, double after) {
  RunOptions options = fast();
  options.keep_input_open = true;
  options.signal_when = "B: SN-2 started";
  options.signals = {{after, signal}};
  return station(
      {plan, "--fixture", "A=sim", "--fixture", "B=sim", "--records", scratch.path("records")},
      serials, options);
}

TEST(Station, ASignalAbortsTheRunningUnitsAndTakesNoMoreSerials) {
  SKIP_WHERE_UNITS_CANNOT_START();
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Scratch scratch;
    const auto plan = scratch.write("long.toml", kLongPlan);
    const auto outcome = stopped_station(plan, scratch, "SN-1\nSN-2\nSN-3\n", signal, 0.5);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 128 + signal) << outcome.out << outcome.err;
    EXPECT_TRUE(contains(outcome.out, "no more serials")) << outcome.out;
    EXPECT_TRUE(contains(outcome.out, "not tested: SN-3")) << outcome.out;
    EXPECT_FALSE(contains(outcome.out, "SN-3 started")) << outcome.out;
    EXPECT_EQ(summary_line(outcome),
              "station: 2 units, 0 passed, 0 failed, 2 aborted, no yield; 0 retests, 0 refused");
    const auto records = read_records(scratch);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
      EXPECT_EQ(record["verdict"], "ABORTED");
      EXPECT_EQ(record["complete"], true);
      EXPECT_EQ(record["signal"], signal);
      // The receiver test was stopped and the controller reset on the way out.
      EXPECT_EQ(record["steps"][1]["verdict"], "ABORTED");
      EXPECT_EQ(record["steps"][2]["verdict"], "SKIPPED");
    }
    EXPECT_EQ(validate_records(record_files(scratch)), "");
  }
}

// A unit waiting for the tester that another fixture has: a signal ends its wait, its step is
// ABORTED and not begun (the tester hears nothing of it), and both records are whole.
TEST(Station, ASignalEndsTheWaitForTheSharedTester) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  Instrument bench;
  // 30 s of transmission at the tests' time scale: the first unit has the tester all along.
  const auto plan = scratch.write("wait.toml", shared_bench(scratch, bench) + R"(
[[step]]
op = "le-tx"
channel = 0
duration_s = 3000
[[step]]
op = "reset"
)");
  // Time for the second unit's tool to start and wait, not a figure the test judges.
  const auto outcome = stopped_station(plan, scratch, "SN-1\nSN-2\n", SIGINT, 2.0);
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 128 + SIGINT) << outcome.out << outcome.err;
  const auto records = read_records(scratch);
  ASSERT_EQ(records.size(), 2u);
  int waited = 0;
  std::string errors;
  for (const auto& record : records) {
    EXPECT_EQ(record["verdict"], "ABORTED");
    EXPECT_EQ(record["complete"], true);
    const Json& step = record["steps"][0];
    EXPECT_EQ(step["verdict"], "ABORTED") << step.dump();
    // It waited in its first step, or before, as its tool said who it was to the tester.
    errors += step.value("error", "") + "; " + record["tester"].dump() + "\n";
    if (contains(step.dump() + record["tester"].dump(), "stopped while another fixture had it"))
      ++waited;
  }
  EXPECT_EQ(waited, 1) << errors;
  const auto heard = bench.lines();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "CONF:FREQ 2402"), 1);
  EXPECT_EQ(validate_records(record_files(scratch)), "");
}

TEST(Station, RetestsStopAtASignal) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  const auto plan = scratch.write("long.toml", std::string(kLongPlan) + "[retest]\nmax = 3\n");
  RunOptions options = fast();
  options.keep_input_open = true;
  options.signal_when = "SN-1 started";
  options.signals = {{0.5, SIGTERM}};
  const auto outcome = station({plan, "--records", scratch.path("records")}, "SN-1\n", options);
  EXPECT_EQ(outcome.exit_status, 128 + SIGTERM) << outcome.out << outcome.err;
  EXPECT_EQ(read_records(scratch).size(), 1u) << outcome.out;
  EXPECT_FALSE(contains(outcome.out, "tested again")) << outcome.out;
}

// A reset and 100 s of LE receiver on one channel, about a second for the unit. No tester: the
// simulated one would end the step after its packets.
std::string one_second_plan(const std::string& name, int channel) {
  return "name = \"" + name + "\"\n" + R"([[step]]
op = "reset"
[[step]]
op = "le-rx"
channel = )" +
         std::to_string(channel) +
         R"(
duration_s = 100
[tester]
kind = "none"
)";
}

// ---------------------------------------------------------------------------------------------
// On a terminal: one live line per fixture, each verdict as it ends.

TEST(Station, OnATerminalDrawsALiveLinePerFixture) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  const auto plan = scratch.write("slow.toml", one_second_plan("slow", 5));
  RunOptions options = fast();
  options.stdout_on_terminal = true;
  const auto outcome = station(
      {plan, "--fixture", "A=sim", "--fixture", "B=sim", "--records", scratch.path("records")},
      "SN-1\n", options);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  // A's line shows its unit and step; B waits for a serial.
  EXPECT_TRUE(contains(outcome.out, "A  SN-1  step 2/2 le-rx ch 5  [##########..........]"))
      << outcome.out;
  EXPECT_TRUE(contains(outcome.out, "B  free: scan a serial")) << outcome.out;
  // Lines are drawn again in place: the cursor goes back up over both.
  EXPECT_TRUE(contains(outcome.out, "\033[2A\r\033[J")) << outcome.out;
  EXPECT_TRUE(contains(outcome.out, "A: SN-1 \033[1;32mPASS\033[0m in ")) << outcome.out;
  EXPECT_TRUE(contains(outcome.out, "station: 1 unit, 1 passed")) << outcome.out;
}

// ---------------------------------------------------------------------------------------------
// Four units on one fixture and on two: the figures, printed (no timed assertion).

TEST(Station, PrintsHowLongFourUnitsTakeOnOneFixtureAndOnTwo) {
  SKIP_WHERE_UNITS_CANNOT_START();
  Scratch scratch;
  const auto plan = scratch.write("unit.toml", one_second_plan("one second a unit", 7));
  std::map<int, double> seconds;
  for (const int fixtures : {1, 2}) {
    std::vector<std::string> arguments = {plan, "--records", scratch.path("records")};
    for (int i = 0; i < fixtures; ++i) {
      arguments.insert(arguments.end(), {"--fixture", "F" + std::to_string(i) + "=sim"});
    }
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = station(
        arguments, "U" + std::to_string(fixtures) + "-1\nU" + std::to_string(fixtures) + "-2\nU" +
                       std::to_string(fixtures) + "-3\nU" + std::to_string(fixtures) + "-4\n");
    seconds[fixtures] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(contains(summary_line(outcome), "4 units, 4 passed")) << outcome.out;
  }
  std::printf("four units of 1 s each: %.2f s on one fixture, %.2f s on two (%.2f of the time)\n",
              seconds[1], seconds[2], seconds[2] / seconds[1]);
  RecordProperty("one_fixture_s", std::to_string(seconds[1]));
  RecordProperty("two_fixtures_s", std::to_string(seconds[2]));
  EXPECT_EQ(read_records(scratch).size(), 8u);
}

}  // namespace
