// The record of one plan run as it is kept on disk in record.json: what was tested, against
// which limits, with what result. Reports (report.html, junit.xml, the summary line) are made
// from this alone, so that a newer tool can make them again from an old record.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace bthw::record {

using Json = nlohmann::ordered_json;

// JSON text of `json` (indented by `indent` spaces, or on one line), whatever bytes its strings
// hold: a byte that is not UTF-8 (a path, a serial, a controller's name) is written as U+FFFD,
// never thrown over. Every JSON the tool writes goes through it.
inline std::string json_text(const Json& json, int indent = -1) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

inline constexpr const char* kFormat = "bt-hw-test record";
inline constexpr int kFormatVersion = 1;

// In rising order of severity: a step's verdict is the worst of its attempts', a run's the worst
// of its steps'.
enum class Verdict { kPass, kMarginal, kSkipped, kFail, kError, kAborted };

const char* verdict_name(Verdict verdict);  // "PASS", "MARGINAL", ...
std::optional<Verdict> verdict_from(const std::string& name);
Verdict worst(Verdict a, Verdict b);
// PASS and MARGINAL pass a unit; every other verdict does not.
bool passes(Verdict verdict);

struct Limits {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> marginal_min;
  std::optional<double> marginal_max;
  std::optional<double> equals;
  std::string text;  // as a person reads them ("max 0.308"); made from the numbers when empty
  // The name and unit a plan shows the measurement by; the measurement takes them when judged,
  // so record.json keeps them there and not here.
  std::string label;
  std::string unit;

  bool any() const { return min || max || marginal_min || marginal_max || equals; }
};

struct Measurement {
  std::string name;  // the operation's JSON field: "packet_error_rate"
  std::string label;
  std::string unit;
  double value = 0;
  std::optional<Limits> limits;
  Verdict verdict = Verdict::kPass;

  // Judged against limits that bound it.
  bool judged() const { return limits && limits->any(); }
};

// What a measurement or a hook is written as. kRecord: as record.json keeps it. kLine: as the
// JSON lines give it.
enum class JsonForm { kRecord, kLine };
// A measurement as JSON. kRecord: limits with their text, none without any. kLine: unit before
// label, limits' bounds alone and {} without any, the verdict last.
Json measurement_json(const Measurement& measurement, JsonForm form);

// One execution of a step's operation; a step with a repeat count has one per execution.
struct Attempt {
  int index = 1;  // from 1
  Verdict verdict = Verdict::kPass;
  double duration_s = 0;
  std::vector<Measurement> measurements;
  Json values = Json::object();  // everything the operation reported
  std::string summary;           // the same for a person
  std::string error;
  std::string diagnosis;
  // The library's ERROR lines while it ran, and its read waits that ran out with nothing due.
  std::vector<std::string> library_errors;
  std::size_t idle_reads = 0;
};

// min, mean and max of one measurement over the attempts of a step.
struct Statistic {
  std::string name;
  double min = 0;
  double mean = 0;
  double max = 0;
  int count = 0;
};

// A command run before or after a step.
struct Hook {
  std::string phase;  // "before" or "after"
  std::string command;
  int exit_status = -1;
  int signal = 0;
  std::string error;
};

// A hook as JSON: its exit status always in the record (-1 when it has none), only when it has
// one in the lines; its signal and error when it has them.
Json hook_json(const Hook& hook, JsonForm form);

struct Step {
  std::string name;
  std::string op;
  Json arguments = Json::object();  // by the operation's JSON names; a sweep's has "channel"
  int repeat = 1;
  Verdict verdict = Verdict::kSkipped;
  bool unsupported = false;  // ERROR: the controller does not list a command the step needs
  std::string error;         // why it is ERROR, ABORTED or SKIPPED
  std::string diagnosis;     // what the tool found out about a failure
  double started_s = 0;      // from the start of the run
  double duration_s = 0;
  // One per measurement: the single attempt's, or over repeats the mean and the worst verdict.
  std::vector<Measurement> measurements;
  std::vector<Attempt> attempts;
  std::vector<Statistic> statistics;
  std::vector<Hook> hooks;
  // The plan's [[step]] this step came from, from 1, and the channel sweep it is one channel of,
  // from 1 in the order of the run; 0 when it is none (or an older record does not say).
  int plan_step = 0;
  int sweep = 0;

  // The LE channel of a sweep's step, when its arguments name one.
  std::optional<int> channel() const;
};

struct Plan {
  std::string name;
  std::string file;
  std::string sha256;  // of text
  std::string text;
};

struct Station {
  std::string host;
  std::string tool_version;
  std::string library_version;  // "" when the station cannot tell it
  std::string transport;        // as resolved: "sim" by default
  std::string library;          // the path the library was loaded from
  std::string transport_from;   // "--transport", "BTHW_TRANSPORT", the plan's, or "default"
  bool simulated = false;       // the embedded simulated controller, not a real one
  double time_scale = 1;        // the simulator's real seconds per simulated second
  std::optional<std::uint64_t> read_wait_ms;
  // Who and where, as the operator's station gives them; empty when not given.
  std::string operator_id;
  std::string station_id;
  std::string fixture;
};

// A product variant's limits file put over the plan's limits.
struct LimitsFile {
  std::string file;
  std::string sha256;
};

struct Counts {
  int passed = 0;
  int marginal = 0;
  int failed = 0;
  int errors = 0;
  int aborted = 0;
  int skipped = 0;

  // One more step of `verdict`.
  void add(Verdict verdict);
};

struct Record {
  std::string run_id;  // a random UUID made when the run starts; empty in older records
  int attempt = 1;     // at this unit, from 1: a station's retests count on
  Plan plan;
  std::optional<LimitsFile> limits;
  std::string unit;  // empty when none was given
  Station station;
  Json controller = Json::object();  // identity the tool read: address, manufacturer, versions
  // The RF tester: kind, identity, profile (path and SHA-256), path loss; empty without one.
  Json tester = Json::object();
  std::string started_utc;  // 2026-12-24T03:55:00Z
  std::string ended_utc;    // empty while the run goes on
  double duration_s = 0;
  bool complete = false;  // false in a record written while the run still went on
  Verdict verdict = Verdict::kPass;
  std::optional<int> exit_status;  // none while the run goes on
  int signal = 0;                  // that interrupted the run, or 0
  std::string error;
  Counts counts;
  std::vector<Step> steps;
  // The evidence beside record.json, by file name, when there is some.
  std::string capture_file;
  std::string log_file;
};

// A random (version 4) UUID: 8-4-4-4-12 lowercase hex digits.
std::string new_run_id();

// Sets the counts from the steps' verdicts.
void count_steps(Record& record);

Json to_json(const Record& record);
// Throws std::runtime_error naming the field when `json` is not a record this tool reads.
Record record_from_json(const Json& json);

// The most record.json text read back, and how deep its arrays and objects may nest (a record
// the tool writes nests 6 deep; an operation's values a few more).
inline constexpr std::size_t kMaxRecordBytes = 64u << 20;
inline constexpr int kMaxRecordDepth = 32;
// record.json text read back: JSON nested at most kMaxRecordDepth deep, then record_from_json.
// Throws Json::parse_error for text that is not JSON, std::runtime_error for anything else.
Record record_from_text(const std::string& text);

// The readable form of limits, and of a measured value with its unit.
std::string limits_text(const Limits& limits);
// The numbers of `limits` alone, each as `shown` writes it.
std::string limits_text(const Limits& limits, const std::function<std::string(double)>& shown);
std::string value_text(const Measurement& measurement);
// A fraction (unit "fraction": an error rate, 0.308) is shown as a percentage in every view:
// "30.8 %".
bool is_fraction(const std::string& unit);
std::string fraction_text(double fraction);
// A number of a measurement in `unit` as every view shows it: a fraction as a percentage.
std::string shown_number(double value, const std::string& unit);
// Shortest decimal text that reads back as `value`, as JSON writes it.
std::string number_text(double value);

}  // namespace bthw::record
