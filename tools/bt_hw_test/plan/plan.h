// Station plans: a TOML file naming the steps to run, their arguments, sweeps, repeats, limits
// and hooks. A plan is checked whole before anything runs; every fault names the file, line and
// column and what is accepted there.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/registry.h"
#include "record/record.h"
#include "tester/settings.h"
#include "views/lines.h"

namespace bthw::tool {

// A run's verdicts, measurements and limits are the record's: a plan's limits are the record's
// with the label and unit the plan shows the measurement by.
using record::Verdict;
using record::verdict_name;
using record::worst;
using Limits = record::Limits;
using Measurement = record::Measurement;

// One swept argument: the step runs once per value, each run judged on its own. A step may sweep
// several keys; it then runs once per combination, the first key outermost.
struct Sweep {
  std::string key;  // the argument it sets: "channel"
  std::vector<Json> values;
};

// A command run around a step: argv run directly, or `text` through /bin/sh -c when `shell`.
struct Hook {
  std::string text;  // as the plan gives it, for the log
  std::vector<std::string> argv;
  bool shell = false;
};

struct PlanStep {
  std::string name;  // as the plan gives it; empty: the op
  std::string op;
  Json arguments = Json::object();  // every argument of the op, defaults filled in
  std::vector<Sweep> sweeps;
  int repeat = 1;
  bool stop_on_fail = false;
  std::vector<std::pair<std::string, Limits>> limits;  // by measurement name, in plan order
  std::vector<std::string> required_addresses;         // inquiry: each must be found
  std::optional<Hook> before;
  std::optional<Hook> after;
  double hook_timeout_s = 60;
  int line = 0;  // of its [[step]] header
  int column = 0;
};

// One row of a limits file: the limits of `measurement` on every step whose name `step` (a
// name or a glob) matches, in place of the plan's.
struct LimitsRow {
  std::string step;
  std::string measurement;
  Limits limits;
};

// A product variant's limits over a plan's (--limits FILE).
struct LimitsFile {
  std::string file;
  std::string sha256;           // of its text
  std::vector<LimitsRow> rows;  // in file order: a later row wins over an earlier one
};

struct Plan {
  std::string name;
  std::string file;
  std::string text;
  bool ask_unit = false;                    // unit = "ask": the serial is asked for on a terminal
  std::optional<std::string> unit_pattern;  // [unit] pattern: each serial matches it whole
  std::optional<std::string> transport;     // [station] transport
  std::optional<int> read_wait_ms;          // [station] read_wait_ms
  tester::Settings tester;                  // [tester]; kind none, not given, without one
  std::optional<std::string> results;       // [station] results, a results database
  int retest_max = 0;              // [retest] max: attempts a station adds to a unit's first
  std::vector<Verdict> retest_on;  // [retest] on: the verdicts that earn one
  std::optional<LimitsFile> overlay;
  std::vector<PlanStep> steps;
};

// Reads and checks the plan in `path`; false with one message per fault in `errors`, each
// "FILE:LINE:COLUMN: what; accepted: ...".
bool read_plan(const std::string& path, Plan& plan, std::vector<std::string>& errors);
// The same for a plan's text, named `path` in the messages.
bool parse_plan(const std::string& text, const std::string& path, Plan& plan,
                std::vector<std::string>& errors);

// Reads and checks a limits file against `plan` (as the command line has adjusted it) and puts
// it over the plan's limits; false with one message per fault, as read_plan gives them.
bool read_limits(const std::string& path, Plan& plan, std::vector<std::string>& errors);
bool parse_limits(const std::string& text, const std::string& path, Plan& plan,
                  std::vector<std::string>& errors);

// The most steps a plan runs, counting each combination of a step's sweeps as one.
inline constexpr std::size_t kMaxPlannedSteps = 4096;
// How many steps `step` runs; the step of `plan` whose steps take it past kMaxPlannedSteps,
// counted before anything is expanded, or null.
std::size_t planned_steps(const PlanStep& step);
const PlanStep* first_step_beyond_bound(const Plan& plan);

// One step as it runs: a plan step, or one combination of a plan step's sweeps, judged against
// the plan's limits with the overlay's over them.
struct PlannedStep {
  const PlanStep* step;
  std::string name;
  Json arguments;
  int plan_step = 0;  // its [[step]], from 1
  int sweep = 0;      // the channel sweep it is one channel of, from 1; 0 for none
  std::vector<std::pair<std::string, Limits>> limits;
};
std::vector<PlannedStep> expand(const Plan& plan);

// A step name that `plan` gives twice, with the places of both steps; nullopt when each is its
// own. A step without a name of its own never repeats another's (expand numbers it).
struct DuplicateName {
  std::string name;
  const PlanStep* first;
  const PlanStep* again;
};
std::optional<DuplicateName> duplicate_name(const Plan& plan);

// The ops a plan accepts, and the measurements each yields.
const std::vector<MeasurementSpec>& measurements_of(const std::string& op);
bool is_op(const std::string& op);

// The verdict of `value` against `limits`: FAIL outside min..max (or not equal to equals),
// MARGINAL inside them but outside marginal_min..marginal_max, otherwise PASS.
Verdict judge(double value, const Limits& limits);

// The measurements of one run of `step` from what it reported, each judged against `limits`,
// whose text is then theirs as every view of the record words them (numbers as %g gives them, a
// fraction's as percentages).
std::vector<Measurement> measure(const PlanStep& step,
                                 const std::vector<std::pair<std::string, Limits>>& limits,
                                 const Json& values);

// A list of LE channels: "0-39", "0,12,17-20" or a single number, each at most 39.
std::optional<std::vector<std::uint8_t>> parse_channels(const std::string& text,
                                                        std::string& error);

}  // namespace bthw::tool
