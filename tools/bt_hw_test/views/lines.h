// Results for a person (one line each, or a plan's table) or for a station script (one JSON
// object per line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record/record.h"

namespace bthw::tool {

using Json = nlohmann::ordered_json;

struct Result {
  explicit Result(std::string op_name) : op(std::move(op_name)) {}
  // A result that failed, or that was not run, for `why`.
  static Result failure(std::string op_name, std::string why, bool not_run = false) {
    Result result(std::move(op_name));
    result.error = std::move(why);
    result.skipped = not_run;
    return result;
  }

  std::string op;  // the subcommand that gives this result: its row of the registry
  bool ok = false;
  bool skipped = false;
  bool aborted = false;      // a stop signal cut it short
  bool unsupported = false;  // skipped: the controller does not list a command it needs
  // A stop signal is this step's normal end (test mode until Ctrl-C), not an abort.
  bool stop_ends_it = false;
  // The failure lies outside the controller's exchanges, which all succeeded (a count that
  // cannot be right, the RF tester): there is nothing of the controller's to diagnose.
  bool outside_controller = false;
  std::string error;             // why it failed, for a person
  std::string diagnosis;         // what the controller's bytes say about the failure
  Json values = Json::object();  // measured values and the arguments used, by field name
  std::string summary;           // the same values for a person
  // The library's ERROR lines while it ran, and its idle reads (read waits that ran out).
  std::vector<std::string> library_errors;
  std::size_t idle_reads = 0;
  // PASS, MARGINAL or FAIL when limits judged the values; shown in place of "ok".
  std::string verdict;

  // "passed", "failed", "aborted", "skipped" or "unsupported".
  const char* status() const;
};

class Reporter {
 public:
  // `table`: a plan's table is on stdout, which the readable text of events would cut into.
  Reporter(bool json, bool table) : json_(json), table_(table) {}

  bool json() const { return json_; }
  // The first line: the tool, the library, the transport and the controller (`controller` for
  // a person), as the run's record keeps them; with a plan's table, the unit and the record
  // directory (`record_dir`, "" when none is kept) too.
  void station(const record::Record& run, const std::string& controller,
               const std::string& record_dir);
  // Something that happened on the way to a result: an inquiry's device, test mode entered.
  // Readable text is left out of a table.
  void event(const std::string& op, const std::string& event, const Json& fields,
             const std::string& text);
  void result(const Result& result);

 private:
  bool json_;
  bool table_;
};

// A plan run as it goes: one line per step as it ends and the run's line last, a table for a
// person or JSON lines for a station script, each written from the run's record.
class RunLines {
 public:
  // The table's first column is as wide as the longest of `names`, the steps'.
  RunLines(bool json, const std::vector<std::string>& names);

  void header() const;  // the table's first row; nothing in JSON
  void step(const record::Step& step) const;
  void end(const record::Record& run) const;

 private:
  void row(const std::string& name, const std::string& verdict, const std::string& details) const;

  bool json_;
  std::size_t width_ = 18;
};

// A step's status as an operation's result gives it: passed (PASS, MARGINAL), failed (FAIL,
// ERROR), aborted, skipped or unsupported.
const char* step_status(const record::Step& step);
// What the table shows of a step after its name and verdict: its judged measurements with their
// limits, or why it could not be judged.
std::string step_details(const record::Step& step);
// A step's JSON line and the run's last line.
Json step_json(const record::Step& step);
Json run_json(const record::Record& run);

// Numbers for output: `value` to `decimals` decimal places, and a float as the shortest text that
// gives it back.
double rounded(double value, int decimals);
double shortest(float value);

// printf into a string.
std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bthw::tool
