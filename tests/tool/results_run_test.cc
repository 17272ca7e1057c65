// The results database as a plan run and the results subcommand use it, with the tool run as a
// process: each run written at its end (by default into records/results.sqlite), a database that
// is down or newer leaving the run as it was and its result waiting for the next run, import,
// and the settings' sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tool_support.h"

namespace tool_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One reset step, and a receiver step on channel 17 that the weak scenario fails.
constexpr const char* kPlan = R"(
name = "results line"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channel = 17
duration_s = 2
expected_rate = 1600
[step.limits.packet_error_rate]
max = 0.308
)";

// The fast simulator with the folder as the working directory and no results setting of the
// test's environment.
RunOptions here(const Scratch& folder) {
  RunOptions options = fast({"BTHW_RESULTS="});
  options.working_directory = folder.dir().string();
  return options;
}

Json figures(const Scratch& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"results", "--json"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto outcome = run_tool(command, here(folder));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  return Json::parse(outcome.out, nullptr, false);
}

TEST(ResultsRun, EveryRunGoesIntoTheDefaultDatabaseOnceWithItsRunId) {
  if (!BTHW_HAVE_SQLITE) GTEST_SKIP() << "the tool is built without SQLite";
  Scratch folder;
  const auto plan = folder.write("plan.toml", kPlan);
  auto options = here(folder);
  // A unit that fails on channel 17 and passes its retest; a second that passes at once.
  options.environment.push_back("BTHW_TRANSPORT=sim:weak");
  EXPECT_EQ(run_tool({"plan", plan, "--unit", "A"}, options).exit_status, 1);
  EXPECT_EQ(run_tool({"plan", plan, "--unit", "A"}, here(folder)).exit_status, 0);
  EXPECT_EQ(run_tool({"plan", plan, "--unit", "B"}, here(folder)).exit_status, 0);
  EXPECT_TRUE(fs::exists(folder.path("records/results.sqlite")));
  const auto dirs = record_dirs(folder.path("records"));
  ASSERT_EQ(dirs.size(), 3u);
  std::set<std::string> ids;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& dir : dirs) {
    std::ifstream in(dir + "/record.json");
    const auto record = Json::parse(in);
    const std::string id = record.value("run_id", "");
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);

  auto json = figures(folder, {});
  ASSERT_EQ(json["plans"].size(), 1u);
  const auto& line = json["plans"][0];
  EXPECT_EQ(line["plan"], "results line");
  EXPECT_EQ(line["units"], 2);
  EXPECT_EQ(line["runs"], 3);
  EXPECT_DOUBLE_EQ(line["first_pass_yield"].get<double>(), 0.5);  // A failed first, B passed
  EXPECT_DOUBLE_EQ(line["final_yield"].get<double>(), 1.0);
  EXPECT_EQ(line["retested_units"], 1);
  EXPECT_EQ(line["pareto"], Json::parse(R"([{"step": "le-rx ch 17", "measurement":
                                             "packet_error_rate", "failures": 1}])"));
  EXPECT_EQ(line["measurements"][0]["n"], 3);

  // `report --summary records/*` lists the records and passes over the database beside them.
  std::vector<std::string> everything = {"report", "--summary"};
  for (const auto& entry : fs::directory_iterator(folder.path("records"))) {
    everything.push_back(entry.path().string());
  }
  const auto summary = run_tool(everything, here(folder));
  EXPECT_EQ(summary.exit_status, 0) << summary.err;
  EXPECT_TRUE(lines_of(summary.out).back().starts_with("units: 2; ")) << summary.out;
  EXPECT_TRUE(lines_of(summary.out).back().ends_with("; 3 runs")) << summary.out;

  // The same records imported again count once.
  const auto imported = run_tool({"results", "import", "records"}, here(folder));
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_TRUE(contains(imported.out, "0 runs added, 3 already there")) << imported.out;
  EXPECT_EQ(figures(folder, {})["plans"][0]["runs"], 3);

  // The console form, and a window that holds none of them.
  const auto table = run_tool({"results", "--plan", "results line"}, here(folder));
  EXPECT_TRUE(contains(table.out, "first-pass yield   50.0 %  (1 of 2 units)")) << table.out;
  EXPECT_TRUE(figures(folder, {"--until", "2000-01-01"})["plans"].empty());
}

TEST(ResultsRun, ADatabaseThatIsDownKeepsTheRunAsItWasAndTheNextRunSendsIt) {
  if (!BTHW_HAVE_SQLITE) GTEST_SKIP() << "the tool is built without SQLite";
  Scratch folder;
  const auto plan = folder.write("plan.toml", kPlan);
  const std::string url = "sqlite:" + folder.path("share") + "/line.sqlite";  // not mounted yet
  auto weak = here(folder);
  weak.environment.push_back("BTHW_TRANSPORT=sim:weak");
  const auto down = run_tool({"plan", plan, "--unit", "A", "--results", url}, weak);
  // The run's own verdict and exit status, its record whole, one line on the result.
  EXPECT_EQ(down.exit_status, 1) << down.err;
  std::vector<std::string> said;
  for (const auto& line : lines_of(down.err)) {
    if (contains(line, "results database")) said.push_back(line);
  }
  ASSERT_EQ(said.size(), 1u) << down.err;
  EXPECT_TRUE(contains(said[0], "cannot be reached")) << said[0];
  EXPECT_TRUE(contains(said[0], "this run's result waits")) << said[0];
  auto dirs = record_dirs(folder.path("records"));
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::exists(dirs[0] + "/results-waiting.txt"));
  EXPECT_TRUE(fs::exists(dirs[0] + "/report.html"));
  EXPECT_FALSE(fs::exists(folder.path("share")));

  fs::create_directory(folder.path("share"));
  const auto next = run_tool({"plan", plan, "--unit", "A", "--results", url}, here(folder));
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_TRUE(contains(next.err, "1 result that waited sent to " + url)) << next.err;
  EXPECT_FALSE(fs::exists(dirs[0] + "/results-waiting.txt"));
  const auto json = figures(folder, {"--results", url});
  EXPECT_EQ(json["plans"][0]["runs"], 2);
  EXPECT_DOUBLE_EQ(json["plans"][0]["first_pass_yield"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(json["plans"][0]["final_yield"].get<double>(), 1.0);
}

TEST(ResultsRun, WhereTheDatabaseComesFromAndWhatIsRefusedBeforeARun) {
  if (!BTHW_HAVE_SQLITE) GTEST_SKIP() << "the tool is built without SQLite";
  Scratch folder;
  const auto plan = folder.write("plan.toml", kPlan);
  // BTHW_RESULTS names it; --no-results and --no-record write none.
  auto env = here(folder);
  env.environment.push_back("BTHW_RESULTS=sqlite:" + folder.path("env.sqlite"));
  EXPECT_EQ(run_tool({"plan", plan}, env).exit_status, 0);
  EXPECT_TRUE(fs::exists(folder.path("env.sqlite")));
  EXPECT_FALSE(fs::exists(folder.path("records/results.sqlite")));
  EXPECT_EQ(run_tool({"plan", plan, "--no-results"}, here(folder)).exit_status, 0);
  EXPECT_EQ(run_tool({"plan", plan, "--no-record"}, here(folder)).exit_status, 0);
  EXPECT_FALSE(fs::exists(folder.path("records/results.sqlite")));
  // The plan's [station] results wins over BTHW_RESULTS, --results over both.
  const auto station = folder.write(
      "station.toml", "name = \"s\"\n[station]\nresults = \"sqlite:" + folder.path("plan.sqlite") +
                          "\"\n[[step]]\nop = \"reset\"\n");
  EXPECT_EQ(run_tool({"plan", station}, env).exit_status, 0);
  EXPECT_TRUE(fs::exists(folder.path("plan.sqlite")));
  EXPECT_EQ(run_tool({"plan", station, "--results", "sqlite:" + folder.path("given.sqlite")}, env)
                .exit_status,
            0);
  EXPECT_TRUE(fs::exists(folder.path("given.sqlite")));

  // Refused before anything runs (exit 2, no record): a location that is none, named by where
  // it came from, and a plan that would copy a password into every record.
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string said;
  };
  const auto secret =
      folder.write("secret.toml",
                   "name = \"s\"\n[station]\nresults = \"postgresql://line:hunter2@db/results\"\n"
                   "[[step]]\nop = \"reset\"\n");
  for (const auto& c : std::vector<Case>{
           {{"plan", plan, "--results", "mysql://u:pw@h/r"}, {}, "--results: 'mysql://u:***@h/r'"},
           {{"plan", plan}, {"BTHW_RESULTS=results.db"}, "BTHW_RESULTS: 'results.db' is not"},
           {{"plan", plan, "--results", "sqlite:x", "--no-results"}, {}, "excludes"},
           {{"plan", secret}, {}, "results holds a password"},
           {{"results", "--since", "yesterday"}, {}, "--since: 'yesterday' is not a UTC time"},
       }) {
    Scratch empty;
    auto options = here(empty);
    for (const auto& e : c.environment) options.environment.push_back(e);
    const auto outcome = run_tool(c.arguments, options);
    EXPECT_EQ(outcome.exit_status, 2) << c.said << ": " << outcome.err;
    EXPECT_TRUE(contains(outcome.err, c.said)) << outcome.err;
    EXPECT_FALSE(contains(outcome.err, "hunter2")) << outcome.err;
    EXPECT_FALSE(contains(outcome.err, ":pw@")) << outcome.err;
    EXPECT_FALSE(fs::exists(empty.path("records"))) << c.said;
  }
  // No database yet: said, not made.
  Scratch none;
  const auto missing = run_tool({"results"}, here(none));
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_TRUE(contains(missing.err, "sqlite:records/results.sqlite: no such file")) << missing.err;
  EXPECT_FALSE(fs::exists(none.path("records")));
  // A database that no run has written to: no runs, no tables made.
  none.write("empty.sqlite", "");
  const auto empty =
      run_tool({"results", "--results", "sqlite:" + none.path("empty.sqlite")}, here(none));
  EXPECT_EQ(empty.exit_status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no runs\n");
}

}  // namespace
}  // namespace tool_test
