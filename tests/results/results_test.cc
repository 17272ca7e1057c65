// The results database on both backends: the schema and its version, a run written once however
// often its record is, import of record folders, the figures against runs worked out by hand,
// and a run's result kept waiting while the database cannot take it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "backends.h"
#include "record/files.h"
#include "results/command.h"
#include "results/database.h"
#include "results/store.h"
#include "results/summary.h"
#include "views/store.h"

namespace {

namespace fs = std::filesystem;
using bthw::record::Limits;
using bthw::record::Measurement;
using bthw::record::Record;
using bthw::record::Step;
using bthw::record::Verdict;
using namespace bthw::results;
using results_test::Backend;
using results_test::Scratch;

// Opens without creating the tables; a test that needs them calls migrate itself. Opening may
// throw DatabaseError, which the tests of refused and unreachable databases catch around this
// call.
std::unique_ptr<Database> open_at(const std::string& url) {
  std::string error;
  const auto location = parse_location(url, error);
  EXPECT_TRUE(location) << error;
  return open_database(*location);
}

Measurement measured(const std::string& name, double value, Verdict verdict,
                     std::optional<double> min, std::optional<double> max,
                     std::optional<double> equals = std::nullopt) {
  Measurement m;
  m.name = name;
  m.value = value;
  m.verdict = verdict;
  // Without a bound the measurement has no limits at all, rather than an empty set of them. That
  // is what keeps duration_s out of the figures.
  if (min || max || equals) {
    Limits limits;
    limits.min = min;
    limits.max = max;
    limits.equals = equals;
    m.limits = limits;
  }
  return m;
}

Step step(const std::string& name, Verdict verdict, std::vector<Measurement> measurements) {
  Step s;
  s.name = name;
  // The operation is the name up to its first space: "le-rx ch 17" gives "le-rx". A name without a
  // space, such as "inquiry", is taken whole, since find then returns npos.
  s.op = name.substr(0, name.find(' '));
  s.verdict = verdict;
  s.measurements = std::move(measurements);
  return s;
}

// A run of the plan "line": the LE receiver on channel 17 (packet error rate, at most 0.308),
// an inquiry (devices, at least 1), test mode (monitor_stopped = 1) and the receiver's duration,
// which has no limit. A run without `per` ended before it measured (ERROR, ABORTED).
Record line_run(const std::string& unit, const std::string& started, Verdict verdict,
                std::optional<double> per = std::nullopt, double devices = 3) {
  Record r;
  // The start time is part of the id because a retested unit has several runs: U2 has one at 09:00
  // and another the next day, and they must not be taken for the same run.
  r.run_id = "run-" + unit + "-" + started;
  r.plan = {"line", "line.toml", "ab12", "name = \"line\""};
  r.unit = unit;
  r.station.host = "station-3";
  r.station.tool_version = "1.0.0";
  r.station.transport = "sim";
  r.station.simulated = true;
  r.started_utc = started;
  r.ended_utc = started;
  r.complete = true;
  // The run's verdict is the caller's and is not worked out from the steps, so a new row in
  // line_runs has to give one that agrees with its error rate and devices.
  r.verdict = verdict;
  if (per) {
    // Both comparisons are strict, so a value on a limit gets the better verdict: 0.40 is FAIL,
    // 0.25 and 0.308 itself are MARGINAL, 0.2 and 0.10 are PASS.
    const Verdict per_verdict = *per > 0.308 ? Verdict::kFail
                                : *per > 0.2 ? Verdict::kMarginal
                                             : Verdict::kPass;
    Measurement m = measured("packet_error_rate", *per, per_verdict, std::nullopt, 0.308);
    // The same 0.2 as in the verdict above; change them together. The limits are there to be
    // written to because an upper limit was passed.
    m.limits->marginal_max = 0.2;
    r.steps.push_back(
        step("le-rx ch 17", per_verdict, {m, measured("duration_s", 2, Verdict::kPass, {}, {})}));
    r.steps.push_back(step(
        "inquiry", devices >= 1 ? Verdict::kPass : Verdict::kFail,
        {measured("devices", devices, devices >= 1 ? Verdict::kPass : Verdict::kFail, 1.0, {})}));
    r.steps.push_back(step("test-mode", Verdict::kPass,
                           {measured("monitor_stopped", 1, Verdict::kPass, {}, {}, 1.0)}));
  } else {
    // An ERROR or ABORTED run still has a step, which carries the verdict, but adds no value to
    // any measurement's figures.
    r.steps.push_back(step("le-rx ch 17", verdict, {}));
  }
  // Called last, when the record has all its steps.
  bthw::record::count_steps(r);
  return r;
}

// Eight runs of five units over two days, and one run of another plan:
//   U1  08:00 PASS   per 0.05
//   U2  09:00 FAIL   per 0.40           retested: 12-21 10:00 PASS per 0.10
//   U3  10:00 ERROR  (no measurement)   then      12-21 11:00 MARGINAL per 0.25
//   U4  11:00 FAIL   per 0.50, 2 devices retested: 12-21 12:00 FAIL per 0.35, 0 devices
//   U5  12-21 13:00 ABORTED (no measurement)
std::vector<Record> line_runs() {
  // The order matters to more than one test. The runs are in time order, which the expected list
  // of error rates follows, and tests pick runs by index: 0 is U1's PASS, 1 is U2's FAIL, and the
  // import test names its folders run0 to run7 after them.
  return {
      line_run("U1", "2026-12-20T08:00:00Z", Verdict::kPass, 0.05),
      line_run("U2", "2026-12-20T09:00:00Z", Verdict::kFail, 0.40),
      line_run("U3", "2026-12-20T10:00:00Z", Verdict::kError),
      line_run("U4", "2026-12-20T11:00:00Z", Verdict::kFail, 0.50, 2),
      line_run("U2", "2026-12-21T10:00:00Z", Verdict::kPass, 0.10),
      line_run("U3", "2026-12-21T11:00:00Z", Verdict::kMarginal, 0.25, 1),
      line_run("U4", "2026-12-21T12:00:00Z", Verdict::kFail, 0.35, 0),
      line_run("U5", "2026-12-21T13:00:00Z", Verdict::kAborted),
  };
}

// The unit is U1 again, so a count that mixed the plans would show. It starts at 14:00 on 12-21,
// inside the window the filter test uses, so there only the plan's name keeps it out.
Record other_run() {
  Record r = line_run("U1", "2026-12-21T14:00:00Z", Verdict::kPass, 0.01);
  r.run_id = "other-1";
  r.plan.name = "other";
  return r;
}

void write(Database& db, const Record& r, const std::string& dir = "") { write_run(db, r, dir); }

// Null when the plan has no such figures, which one test expects for the duration. The pointer
// goes into the plan's own list, so the plan must outlive it.
const MeasurementFigures* find(const PlanFigures& plan, const std::string& step,
                               const std::string& name) {
  for (const auto& m : plan.measurements) {
    if (m.step == step && m.name == name) return &m;
  }
  return nullptr;
}

class Results : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why;
    url_ = results_test::fresh_location(GetParam(), why);
    // A skip returns from SetUp with db_ still null, and the test's body is then not run. When the
    // server failed to start, the failure is already recorded by fresh_location.
    if (url_.empty()) GTEST_SKIP() << why;
    db_ = open_at(url_);
    migrate(*db_);
  }
  std::string url_;
  std::unique_ptr<Database> db_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Results, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& backend) {
                           // The backend's name becomes the end of the test's name, so it may hold
                           // only letters, digits and underscores and must differ for each
                           // backend.
                           return results_test::name_of(backend.param);
                         });

// Every expected number here is worked out from the table above line_runs, not taken from the
// program's output. A change to one of those runs changes several of the figures below.
TEST_P(Results, FiguresMatchTheHandCalculation) {
  for (const auto& r : line_runs()) write(*db_, r);
  write(*db_, other_run());
  const auto plans = summarize(*db_, {});
  // A fatal check, since the plans are then taken by index: "line" comes first and "other" second.
  ASSERT_EQ(plans.size(), 2u);
  const auto& line = plans[0];
  EXPECT_EQ(line.plan, "line");
  EXPECT_EQ(line.units, 5);
  EXPECT_EQ(line.runs, 8);
  // Judged units (a PASS, MARGINAL or FAIL run): U1..U4; U5 was only aborted.
  // First judged runs: U1 PASS, U2 FAIL, U3 MARGINAL (its ERROR is not judged), U4 FAIL.
  EXPECT_EQ(line.judged_units, 4);
  ASSERT_TRUE(line.first_pass_yield);
  // MARGINAL counts as passed, so U1 and U3 make 2 of the 4 judged units. U5 is not in the
  // divisor.
  EXPECT_DOUBLE_EQ(*line.first_pass_yield, 2.0 / 4.0);
  // Last judged runs: U1 PASS, U2 PASS, U3 MARGINAL, U4 FAIL.
  ASSERT_TRUE(line.final_yield);
  // U2's retest passed and U4's failed again, so U1, U2 and U3 make 3 of 4.
  EXPECT_DOUBLE_EQ(*line.final_yield, 3.0 / 4.0);
  // Two judged runs: U2 and U4 (U3 has one judged run beside its ERROR).
  EXPECT_EQ(line.retested_units, 2);
  // Errors and aborts are counted by run, whatever came later: U3's ERROR stays in the count
  // although the unit was judged the next day.
  EXPECT_EQ(line.station_errors, 1);
  EXPECT_EQ(line.aborted, 1);
  // Failing pairs: the error rate in U2 09:00, U4 11:00 and U4 12:00; the devices in U4 12:00.
  ASSERT_EQ(line.pareto.size(), 2u);
  // The pair with the most failures comes first. U3's 0.25 is MARGINAL and so is not one of the
  // three.
  EXPECT_EQ(line.pareto[0].step, "le-rx ch 17");
  EXPECT_EQ(line.pareto[0].measurement, "packet_error_rate");
  EXPECT_EQ(line.pareto[0].failures, 3);
  EXPECT_EQ(line.pareto[1].step, "inquiry");
  EXPECT_EQ(line.pareto[1].measurement, "devices");
  EXPECT_EQ(line.pareto[1].failures, 1);

  // The error rate over the six runs that measured it, in time order.
  const auto* per = find(line, "le-rx ch 17", "packet_error_rate");
  ASSERT_NE(per, nullptr);
  EXPECT_EQ(per->n, 6);
  // Compared exactly, so both backends have to give back each double unchanged. The order is by
  // time across units: U1, U2, U4, then U2, U3, U4.
  EXPECT_EQ(per->values, (std::vector<double>{0.05, 0.40, 0.50, 0.10, 0.25, 0.35}));
  const double per_mean = (0.05 + 0.40 + 0.50 + 0.10 + 0.25 + 0.35) / 6;  // 0.275
  // Squared deviations from 0.275: 0.050625 + 0.015625 + 0.050625 + 0.030625 + 0.000625 +
  // 0.005625 = 0.15375, over n - 1 = 5.
  const double per_sigma = std::sqrt(0.15375 / 5);
  EXPECT_NEAR(per->mean, per_mean, 1e-12);
  ASSERT_TRUE(per->stdev);
  EXPECT_NEAR(*per->stdev, per_sigma, 1e-12);
  EXPECT_DOUBLE_EQ(per->min, 0.05);
  EXPECT_DOUBLE_EQ(per->max, 0.50);
  // Only an upper limit (the marginal band is not one): (0.308 - 0.275) / 3σ.
  ASSERT_TRUE(per->cpk);
  // About 0.033 / 0.526 = 0.063. Had the marginal bound of 0.2 been taken for the limit, the
  // result would be negative, as the mean is above it.
  EXPECT_NEAR(*per->cpk, (0.308 - per_mean) / (3 * per_sigma), 1e-9);

  // Devices 3, 3, 2, 3, 1, 0: mean 2, squared deviations 1 + 1 + 0 + 1 + 1 + 4 = 8.
  const auto* devices = find(line, "inquiry", "devices");
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->n, 6);
  EXPECT_DOUBLE_EQ(devices->mean, 2);
  ASSERT_TRUE(devices->stdev);
  EXPECT_NEAR(*devices->stdev, std::sqrt(8.0 / 5), 1e-12);
  ASSERT_TRUE(devices->cpk);
  // Only a lower limit of 1 here, so the distance is mean minus limit: 1 / (3 × 1.265), about
  // 0.26.
  EXPECT_NEAR(*devices->cpk, (2 - 1) / (3 * std::sqrt(8.0 / 5)), 1e-12);
  EXPECT_DOUBLE_EQ(devices->min, 0);
  EXPECT_DOUBLE_EQ(devices->max, 3);

  // monitor_stopped = 1 every time: no spread, so no Cpk; the duration has no limit at all.
  const auto* monitor = find(line, "test-mode", "monitor_stopped");
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->n, 6);
  ASSERT_TRUE(monitor->stdev);
  // A spread of zero over six values is a known figure and is kept as 0, unlike the spread of a
  // single value below, which is absent. Either way there is no Cpk, which would divide by zero.
  EXPECT_DOUBLE_EQ(*monitor->stdev, 0);
  EXPECT_FALSE(monitor->cpk);
  EXPECT_EQ(find(line, "le-rx ch 17", "duration_s"), nullptr);
  // The error rate, the devices and monitor_stopped. A limit of the "equals" kind is enough to be
  // listed.
  EXPECT_EQ(line.measurements.size(), 3u);

  // Per UTC day: 12-20 judged U1, U2, U4 (one passed); 12-21 U2, U3, U4 (two passed).
  ASSERT_EQ(line.days.size(), 2u);
  EXPECT_EQ(line.days[0].day, "2026-12-20");
  // Four runs of the plan started on this day, but U3's ERROR is not judged. On the next day U5's
  // abort is left out in the same way.
  EXPECT_EQ(line.days[0].judged, 3);
  EXPECT_EQ(line.days[0].passed, 1);
  EXPECT_EQ(line.days[1].judged, 3);
  EXPECT_EQ(line.days[1].passed, 2);

  // The other plan: one unit, one run; one value has no spread.
  const auto& other = plans[1];
  EXPECT_EQ(other.plan, "other");
  EXPECT_EQ(other.units, 1);
  EXPECT_EQ(other.runs, 1);
  EXPECT_DOUBLE_EQ(*other.first_pass_yield, 1);
  const auto* single = find(other, "le-rx ch 17", "packet_error_rate");
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->n, 1);
  // With one value n - 1 is zero, so the deviation is absent rather than 0.
  EXPECT_FALSE(single->stdev);
  EXPECT_FALSE(single->cpk);
}

TEST_P(Results, AWindowAndAPlanChooseTheRuns) {
  for (const auto& r : line_runs()) write(*db_, r);
  write(*db_, other_run());
  // From 12-21 on: U2 PASS, U3 MARGINAL, U4 FAIL, U5 ABORTED; each unit's first judged run is
  // its last, so neither yield differs and nobody was retested within the window.
  Filter filter;
  filter.plan = "line";
  filter.since = "2026-12-21T00:00:00Z";
  auto plans = summarize(*db_, filter);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].units, 4);
  EXPECT_EQ(plans[0].runs, 4);
  // U2 and U3 passed and U4 failed; U5 is no judged unit. U2's failure lies before the window, so
  // its retest counts as its first run.
  EXPECT_DOUBLE_EQ(*plans[0].first_pass_yield, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(*plans[0].final_yield, 2.0 / 3.0);
  EXPECT_EQ(plans[0].retested_units, 0);
  // U3's ERROR was on 12-20, before the window.
  EXPECT_EQ(plans[0].station_errors, 0);
  EXPECT_EQ(plans[0].aborted, 1);
  // Until (before) 10:00 on 12-20: U1 alone.
  filter.since.reset();
  // This is the very time U2's first run started. One run in the result shows that the upper bound
  // is exclusive: a run starting on it is left out.
  filter.until = "2026-12-20T09:00:00Z";
  plans = summarize(*db_, filter);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].runs, 1);
  EXPECT_TRUE(plans[0].pareto.empty());
  // A window with no run, and a plan not there.
  filter.until = "2026-12-01T00:00:00Z";
  // A plan with no run in the window is missing from the result; it does not appear with zeros.
  EXPECT_TRUE(summarize(*db_, filter).empty());
  // Clears the time bound too. With the empty window still set, the next check would pass whatever
  // the plan's name.
  filter = {};
  filter.plan = "none";
  EXPECT_TRUE(summarize(*db_, filter).empty());
}

TEST_P(Results, ARecordWrittenTwiceCountsOnce) {
  Record r = line_run("U1", "2026-12-20T08:00:00Z", Verdict::kPass, 0.05);
  // A copy written while the run went on, then the complete one, then that again.
  Record partial = r;
  // The incomplete copy differs in each way that could leave a trace: its verdict is ABORTED and
  // only the first of its three steps is kept.
  partial.complete = false;
  partial.verdict = Verdict::kAborted;
  partial.steps.resize(1);
  EXPECT_EQ(write_run(*db_, partial, ""), Written::kAdded);
  EXPECT_EQ(write_run(*db_, partial, ""), Written::kAlreadyThere);
  // A complete record replaces an incomplete one of the same run id. The reverse does not happen:
  // the partial copy written again below leaves the complete run as it is.
  EXPECT_EQ(write_run(*db_, r, ""), Written::kCompleted);
  EXPECT_EQ(write_run(*db_, r, ""), Written::kAlreadyThere);
  EXPECT_EQ(write_run(*db_, partial, ""), Written::kAlreadyThere);
  const auto plans = summarize(*db_, {});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].runs, 1);
  // The verdict was replaced with the rest, so the partial copy's ABORTED is not counted.
  EXPECT_EQ(plans[0].aborted, 0);
  EXPECT_EQ(find(plans[0], "inquiry", "devices")->n, 1);
  // The steps and measurements of the partial copy went with it.
  EXPECT_EQ(std::get<std::int64_t>(db_->query("SELECT COUNT(*) FROM steps")[0][0]), 3);
  EXPECT_EQ(std::get<std::int64_t>(db_->query("SELECT COUNT(*) FROM measurements")[0][0]), 4);
}

TEST_P(Results, TheStationsIdFixtureAndOperatorAreKeptWhenTheRecordHasThem) {
  Record r = line_run("U1", "2026-12-20T08:00:00Z", Verdict::kPass, 0.05);
  r.station.station_id = "line-3/station-2";
  r.station.fixture = "F-07";
  r.station.operator_id = "op-114";
  write_run(*db_, r, "/records/run1");
  // This record has no station id, fixture or operator, and it is written without a record folder.
  Record older = line_run("U2", "2026-12-20T09:00:00Z", Verdict::kPass, 0.05);
  older.station.transport = "serial:/dev/ttyUSB0,3000000";
  older.station.simulated = false;
  write(*db_, older);
  const auto rows = db_->query(
      "SELECT station, fixture, operator, host, record_dir, simulated, plan_sha256 FROM runs "
      "ORDER BY unit");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (bthw::results::Row{std::string("line-3/station-2"), std::string("F-07"),
                                         std::string("op-114"), std::string("station-3"),
                                         std::string("/records/run1"), std::int64_t{1},
                                         std::string("ab12")}));
  // What the record lacks is stored as NULL, which reads back as an empty Value, not as an empty
  // string. That holds for the record folder too, given as "".
  EXPECT_EQ(rows[1], (bthw::results::Row{Value{}, Value{}, Value{}, std::string("station-3"),
                                         Value{}, std::int64_t{0}, std::string("ab12")}));
}

TEST_P(Results, TextIsKeptAsItIsNeverReadAsSql) {
  const std::string unit = "SN'); DROP TABLE runs; --";
  Record r = line_run(unit, "2026-12-20T08:00:00Z", Verdict::kPass, 0.05);
  // The name holds both quote marks, a backslash, a letter beyond ASCII, and "?" and "$1", the
  // placeholder forms of SQLite and PostgreSQL. None of them may be taken for a part of the
  // statement.
  r.plan.name = "it's \"quoted\" ? $1 \\ é";
  r.steps[0].name = "le-rx ch 17'--";
  write(*db_, r);
  const auto rows = db_->query("SELECT unit, plan_name FROM runs WHERE unit = ?", {unit});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), unit);
  EXPECT_EQ(std::get<std::string>(rows[0][1]), r.plan.name);
  Filter filter;
  // The name now goes in as a filter, so summarize has to treat it as plain text as well.
  filter.plan = r.plan.name;
  const auto plans = summarize(*db_, filter);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_NE(find(plans[0], "le-rx ch 17'--", "packet_error_rate"), nullptr);
}

TEST_P(Results, TheSchemaHasAVersionAndANewerOneIsLeftAlone) {
  EXPECT_EQ(schema_version(*db_), kSchemaVersion);
  // A second call must not add a second version row, which the count below checks.
  migrate(*db_);  // again: nothing to do
  EXPECT_EQ(std::get<std::int64_t>(db_->query("SELECT COUNT(*) FROM schema_version")[0][0]), 1);
  db_->execute("UPDATE schema_version SET version = ?", {std::int64_t{kSchemaVersion + 1}});
  // Both entry points have to refuse: one that only reads the version as well as the one that
  // would change the tables.
  for (const auto& action :
       std::vector<std::function<void()>>{[&] { migrate(*db_); }, [&] { schema_version(*db_); }}) {
    try {
      action();
      // Reached only when nothing was thrown; without it a schema wrongly accepted would let the
      // test pass.
      ADD_FAILURE() << "a newer schema was taken";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.failure(), Failure::kNewerSchema);
      // The number is written out here, not derived from kSchemaVersion, so look at this line when
      // that constant is raised.
      EXPECT_NE(std::string(e.what()).find("version 2"), std::string::npos) << e.what();
    }
  }
}

TEST_P(Results, ImportTakesRecordFoldersAndFoldersOfThem) {
  Scratch scratch("results");
  const std::string records = scratch.path("records");
  const auto runs = line_runs();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string dir = records + "/run" + std::to_string(i);
    fs::create_directories(dir);
    std::string error;
    ASSERT_TRUE(bthw::record::write_record_json(dir, runs[i], error)) << error;
  }
  // Inside a folder of records, an empty folder and a stray file are passed over and not counted
  // as unreadable. A path named directly that holds no record is counted, as "nothing" is below.
  fs::create_directories(records + "/empty");
  std::ofstream(records + "/stray.txt") << "not a record";
  fs::create_directories(scratch.path("broken"));
  std::ofstream(scratch.path("broken/record.json")) << "{\"format\": 3}";
  testing::internal::CaptureStderr();
  const std::string waiting = scratch.path("waiting");
  // The first path brings in all eight runs, so run0, named again, is already there. "broken" has
  // a record that cannot be read and "nothing" does not exist, which makes the two unreadable
  // ones.
  auto counts = import_records(
      *db_, {records, records + "/run0", scratch.path("broken"), scratch.path("nothing")}, url_,
      waiting);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(counts.added, 8);
  EXPECT_EQ(counts.already, 1);  // run0, named twice
  EXPECT_EQ(counts.unreadable, 2) << err;
  EXPECT_NE(err.find("broken"), std::string::npos) << err;
  EXPECT_NE(err.find("nothing: no record.json"), std::string::npos) << err;
  counts = import_records(*db_, {records}, url_, waiting);
  EXPECT_EQ(counts.added, 0);
  EXPECT_EQ(counts.already, 8);
  const auto plans = summarize(*db_, {});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].runs, 8);
  EXPECT_DOUBLE_EQ(*plans[0].final_yield, 0.75);
  const auto dirs = db_->query("SELECT record_dir FROM runs WHERE unit = ?", {std::string("U1")});
  ASSERT_EQ(dirs.size(), 1u);
  // The folder is stored as an absolute path. U1 has a single run in the list, hence the one row.
  EXPECT_EQ(std::get<std::string>(dirs[0][0]), fs::absolute(records + "/run0").string());
}

TEST_P(Results, ARunWhileTheDatabaseIsDownWaitsAndTheNextSendsIt) {
  Scratch scratch("results");
  const std::string waiting = scratch.path("waiting");
  const auto runs = line_runs();
  std::vector<std::string> dirs;
  for (int i = 0; i < 2; ++i) {
    dirs.push_back(scratch.path("run" + std::to_string(i)));
    fs::create_directories(dirs.back());
    std::string error;
    ASSERT_TRUE(
        bthw::record::write_record_json(dirs.back(), runs[static_cast<std::size_t>(i)], error));
  }
  // Down: the PostgreSQL server stopped; SQLite in a folder not there (a share not mounted).
  const bool postgres = GetParam() == Backend::kPostgres;
  // SQLite creates a missing file but not a missing folder, so the open fails until the test makes
  // "unmounted".
  const std::string url = postgres ? url_ : "sqlite:" + scratch.path("unmounted/results.sqlite");
  if (postgres) {
    ASSERT_TRUE(results_test::pause_postgres());
  }
  std::string error;
  Choice choice;
  choice.location = parse_location(url, error);
  testing::internal::CaptureStderr();
  // A database that is down must not end the run: after_run reports on stderr and returns, and an
  // exception from it would fail the test here.
  after_run(choice, runs[0], dirs[0], waiting);
  const std::string err = testing::internal::GetCapturedStderr();
  if (postgres) {
    // The server is shared by the whole binary, so it is started again before any result is
    // checked. A fatal check between pause and resume would leave it down for the tests that
    // follow.
    ASSERT_TRUE(results_test::resume_postgres());
  }
  EXPECT_NE(err.find("results database " + url + " cannot be reached"), std::string::npos) << err;
  EXPECT_NE(err.find("this run's result waits"), std::string::npos) << err;
  // One line in all, however many things went wrong.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // A waiting run leaves two traces, a marker in its own record folder and an entry in the waiting
  // folder. Both have to go once it is sent.
  EXPECT_TRUE(fs::exists(dirs[0] + "/" + kWaitingMarker));
  EXPECT_FALSE(fs::is_empty(waiting));
  // Imported into another database, it still waits for the one it was meant for.
  std::string why;
  const std::string elsewhere = results_test::fresh_location(Backend::kSqlite, why);
  if (!elsewhere.empty()) {
    auto other = open_at(elsewhere);
    migrate(*other);
    // The import succeeds, yet the marker stays: what waits is tied to the location it was meant
    // for, not just to the run.
    EXPECT_EQ(import_records(*other, {dirs[0]}, elsewhere, waiting).added, 1);
    EXPECT_TRUE(fs::exists(dirs[0] + "/" + kWaitingMarker));
    EXPECT_FALSE(fs::is_empty(waiting));
  }
  // The next run, with the database back: both are there, nothing waits.
  if (!postgres) fs::create_directory(scratch.path("unmounted"));
  testing::internal::CaptureStderr();
  after_run(choice, runs[1], dirs[1], waiting);
  const std::string next = testing::internal::GetCapturedStderr();
  EXPECT_NE(next.find("1 result that waited sent to " + url), std::string::npos) << next;
  EXPECT_FALSE(fs::exists(dirs[0] + "/" + kWaitingMarker));
  // The entry is gone but the folder stays; is_empty would throw on a missing one.
  EXPECT_TRUE(fs::is_empty(waiting));
  // Opened afresh, not through db_: the server's stop cut that connection, and for SQLite db_ is
  // another file altogether.
  const auto plans = summarize(*open_at(url), {});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].runs, 2);
  EXPECT_DOUBLE_EQ(*plans[0].first_pass_yield, 0.5);  // U1 passed, U2 failed
}

TEST(ResultsPostgres, APasswordIsNeverShownNorKept) {
  if (!available(Location::Kind::kPostgres)) GTEST_SKIP() << "built without libpq";
  Scratch scratch("results");
  const std::string dir = scratch.path("run");
  fs::create_directories(dir);
  const Record r = line_run("U1", "2026-12-20T08:00:00Z", Verdict::kPass, 0.05);
  std::string error;
  ASSERT_TRUE(bthw::record::write_record_json(dir, r, error));
  const std::string secret = "s3cret-pw";
  Choice choice;
  // The location cannot be reached, so the run has to wait, and that is when after_run both prints
  // the location and writes something about it to disk.
  choice.location = parse_location(results_test::unreachable_postgres(secret), error);
  testing::internal::CaptureStderr();
  after_run(choice, r, dir, scratch.path("waiting"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot be reached"), std::string::npos) << err;
  EXPECT_NE(err.find("bthw:***@"), std::string::npos) << err;
  EXPECT_EQ(err.find(secret), std::string::npos) << err;
  // Goes through the whole scratch folder, so it covers the record, the marker beside it and the
  // waiting folder, whatever their files are called.
  for (const auto& entry : fs::recursive_directory_iterator(scratch.dir())) {
    if (!entry.is_regular_file()) continue;
    std::string text;
    ASSERT_TRUE(bthw::record::read_file(entry.path().string(), text, error));
    EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
  }
}

TEST_P(Results, ANewerSchemaKeepsTheRunWaitingAndSaysSo) {
  Scratch scratch("results");
  const std::string dir = scratch.path("run");
  fs::create_directories(dir);
  const Record r = line_run("U1", "2026-12-20T08:00:00Z", Verdict::kPass, 0.05);
  std::string error;
  ASSERT_TRUE(bthw::record::write_record_json(dir, r, error));
  // The tables are all there; only the version number says that a newer program made them. That
  // alone must stop after_run from writing.
  db_->execute("UPDATE schema_version SET version = ?", {std::int64_t{kSchemaVersion + 7}});
  Choice choice;
  choice.location = parse_location(url_, error);
  testing::internal::CaptureStderr();
  after_run(choice, r, dir, scratch.path("waiting"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is of a newer schema"), std::string::npos) << err;
  EXPECT_NE(err.find("waits"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir + "/" + kWaitingMarker));
  // Asked through the connection already open, with plain SQL, which does not look at the version.
  EXPECT_EQ(std::get<std::int64_t>(db_->query("SELECT COUNT(*) FROM runs")[0][0]), 0);
}

TEST_P(Results, JsonHasTheKeysOfTheFigures) {
  for (const auto& r : line_runs()) write(*db_, r);
  const auto json = summary_json(summarize(*db_, {}));
  ASSERT_EQ(json["plans"].size(), 1u);
  const auto& plan = json["plans"][0];
  for (const char* key :
       {"plan", "units", "runs", "first_pass_yield", "final_yield", "retested_units",
        "station_errors", "aborted", "pareto", "measurements"}) {
    EXPECT_TRUE(plan.contains(key)) << key;
  }
  // The whole object is compared, so an extra key would fail here, while the checks by name above
  // allow more keys.
  EXPECT_EQ(plan["pareto"][0],
            (bthw::record::Json{
                {"step", "le-rx ch 17"}, {"measurement", "packet_error_rate"}, {"failures", 3}}));
  // Relies on the order of the measurements, with test-mode last of the three.
  const auto& monitor = plan["measurements"][2];
  EXPECT_EQ(monitor["name"], "monitor_stopped");
  // A missing Cpk is written as null under its key, so a reader finds the same keys in every
  // measurement.
  EXPECT_TRUE(monitor["cpk"].is_null());
  for (const char* key : {"step", "name", "n", "mean", "stdev", "min", "max", "cpk"}) {
    EXPECT_TRUE(monitor.contains(key)) << key;
  }
  // The console form lists the same in aligned columns.
  const std::string text = summary_text(summarize(*db_, {}));
  EXPECT_NE(text.find("first-pass yield  50.0 %  (2 of 4 units)"), std::string::npos) << text;
  EXPECT_NE(text.find("final yield       75.0 %  (3 of 4 units)"), std::string::npos) << text;
}

TEST(ResultsSqlite, AFullDiskAndAFileThatIsNoDatabaseAreSaidAsSuch) {
  if (!available(Location::Kind::kSqlite)) GTEST_SKIP() << "built without SQLite";
  Scratch scratch("results");
  const std::string url = "sqlite:" + scratch.path("full.sqlite");
  auto db = open_at(url);
  migrate(*db);
  // A database that may not grow beyond the pages it has is full for the next run's rows.
  const auto pages = db->query("PRAGMA page_count")[0][0];
  // Sets the limit to the size the file already has. SQLite keeps this limit for the connection
  // and not in the file, so the write below must go through the same db.
  db->execute("PRAGMA max_page_count = " + std::to_string(std::get<std::int64_t>(pages)));
  Record r = line_run("U1", "2026-12-20T08:00:00Z", Verdict::kPass, 0.05);
  // A small run might still fit into free space in the existing pages. Two hundred more steps with
  // their measurements need new ones.
  for (int i = 0; i < 200; ++i) r.steps.push_back(r.steps[0]);
  try {
    write(*db, r);
    ADD_FAILURE() << "the write went into a full database";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.failure(), Failure::kDiskFull) << e.what();
  }
  // Nothing of the run is there: it was one transaction.
  EXPECT_EQ(std::get<std::int64_t>(db->query("SELECT COUNT(*) FROM runs")[0][0]), 0);

  std::ofstream(scratch.path("text.sqlite")) << std::string(4096, 'x');
  try {
    auto text = open_at("sqlite:" + scratch.path("text.sqlite"));
    // SQLite may not look at the file's contents until the first statement, so the refusal can
    // come from the open or from here. The try block covers both.
    migrate(*text);
    ADD_FAILURE() << "a text file was taken for a database";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.failure(), Failure::kRefused) << e.what();
  }
}

TEST(ResultsPostgres, AServerThatRefusesTheDatabaseIsNotOneThatIsDown) {
  if (!available(Location::Kind::kPostgres)) GTEST_SKIP() << "built without libpq";
  std::string why;
  const auto url = results_test::fresh_location(Backend::kPostgres, why);
  ASSERT_FALSE(url.empty()) << why;
  const std::string folder = results_test::postgres_folder();
  // The server answers the first two and turns them down, one for the database and one for the
  // user. The third names a folder without a socket, so nothing answers. Only that one may be
  // reported as unreachable.
  for (const auto& [location, failure] :
       {std::pair{"postgresql:///no_such_database?host=" + folder + "&user=bthw",
                  Failure::kRefused},
        std::pair{"postgresql:///results?host=" + folder + "&user=nobody_here", Failure::kRefused},
        std::pair{results_test::unreachable_postgres("pw"), Failure::kUnreachable}}) {
    try {
      open_at(location);
      ADD_FAILURE() << location << " was opened";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.failure(), failure) << location << ": " << e.what();
    }
  }
}

TEST(ResultsLocation, FormsAndPasswordsNeverShown) {
  struct Case {
    std::string text;
    bool ok;
    std::string shown;
  };
  // The last "@" ends the password, so "pa:ss@w" is hidden whole. The password parameter is found
  // in any mix of capitals, and the parameters around it stay readable. A refused location such as
  // the mysql one is redacted too, since it may still be printed.
  for (const auto& c : std::vector<Case>{
           {"sqlite:records/results.sqlite", true, "sqlite:records/results.sqlite"},
           {"sqlite:/var/lib/line.sqlite", true, "sqlite:/var/lib/line.sqlite"},
           {"sqlite:", false, "sqlite:"},
           {"postgresql://line@db.example/results", true, "postgresql://line@db.example/results"},
           {"postgresql://line:pa:ss@w@db:5432/r", true, "postgresql://line:***@db:5432/r"},
           {"postgres://u:secret@/r?host=/run/pg", true, "postgres://u:***@/r?host=/run/pg"},
           {"postgresql:///r?user=u&password=secret&sslmode=require", true,
            "postgresql:///r?user=u&password=***&sslmode=require"},
           {"postgresql:///r?PassWord=secret", true, "postgresql:///r?PassWord=***"},
           {"mysql://u:secret@h/r", false, "mysql://u:***@h/r"},
           {"records/results.sqlite", false, "records/results.sqlite"},
       }) {
    std::string error;
    const auto location = parse_location(c.text, error);
    EXPECT_EQ(location.has_value(), c.ok) << c.text;
    EXPECT_EQ(redact(c.text), c.shown) << c.text;
    if (location) {
      EXPECT_EQ(location->shown, c.shown);
    } else {
      // The message for a refused location must not repeat the password, and it names a form that
      // would be accepted.
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
      EXPECT_NE(error.find("sqlite:PATH"), std::string::npos) << error;
    }
  }
  std::string error;
  // Set for the default location and not for another file in the records folder.
  EXPECT_TRUE(parse_location(kDefaultLocation, error)->default_folder);
  EXPECT_FALSE(parse_location("sqlite:records/other.sqlite", error)->default_folder);
}

TEST(ResultsFigures, CpkIsTheLeastOverTheLimitsAndNoneWithoutSpreadOrLimits) {
  struct Case {
    double mean;
    std::optional<double> stdev, lower, upper, cpk;
  };
  // With both limits the nearer one decides. For a mean of 12 the distances are (12 - 2) / 3 =
  // 3.33 and (11 - 12) / 3 = -1/3, and the negative value is kept, not raised to zero. A spread of
  // zero gives no value, not infinity.
  for (const auto& c : std::vector<Case>{
           {5, 1, 2, 11, 1.0},             // (5 - 2) / 3 below, (11 - 5) / 3 = 2 above
           {5, 1, std::nullopt, 11, 2.0},  // the upper limit alone
           {5, 0.5, 2, std::nullopt, 2.0},
           {12, 1, 2, 11, -1.0 / 3},  // the mean beyond a limit
           {5, 0, 2, 11, std::nullopt},
           {5, std::nullopt, 2, 11, std::nullopt},
           {5, 1, std::nullopt, std::nullopt, std::nullopt},
       }) {
    const auto cpk = cpk_of(c.mean, c.stdev, c.lower, c.upper);
    ASSERT_EQ(cpk.has_value(), c.cpk.has_value()) << c.mean;
    if (cpk) {
      EXPECT_NEAR(*cpk, *c.cpk, 1e-12);
    }
  }
}

TEST(ResultsFigures, UtcBoundsTakeADayOrATime) {
  // Parts left out are filled with zeros and a space may stand for the "T". An empty bound means
  // refused: 30 February and 24:00 do not exist, and a time with an offset is turned down, not
  // converted to UTC.
  for (const auto& [text, bound] : std::vector<std::pair<std::string, std::string>>{
           {"2026-12-24", "2026-12-24T00:00:00Z"},
           {"2026-12-24T03:05", "2026-12-24T03:05:00Z"},
           {"2026-12-24T03:05:09Z", "2026-12-24T03:05:09Z"},
           {"2026-12-24 03:05:09", "2026-12-24T03:05:09Z"},
           {"2026-02-30", ""},
           {"2026-12-24T24:00", ""},
           {"yesterday", ""},
           {"2026-12-24T03:05:09+01:00", ""},
       }) {
    const auto got = utc_bound(text);
    EXPECT_EQ(got.value_or(""), bound) << text;
  }
}

}  // namespace
