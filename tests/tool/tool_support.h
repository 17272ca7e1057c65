// Runs bt-hw-test as a child process with its own environment, collecting what it writes and
// how it ends, with a watchdog so that a hanging tool fails the test instead of the run; and
// reads back its JSON lines, the library's log on its stderr and the records it writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "scratch.h"

namespace tool_test {

using test_files::names_in;
using test_files::read_text;
using test_files::Scratch;

struct Outcome {
  int exit_status = -1;  // the status passed to exit, or -1
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
  std::size_t signals_sent = 0;  // of RunOptions::signals
  std::string station;           // stdout's first line, naming the controller, when there is one
  std::string out;               // the rest of stdout
  std::string err;               // stderr (or the terminal's output when run on one)
  long peak_memory_kib = 0;      // the child's largest resident set
};

struct RunOptions {
  // NAME=VALUE settings on top of the test's own environment; NAME= alone removes it.
  std::vector<std::string> environment;
  double timeout_seconds = 60;
  // Called with the stdout collected so far after each piece of it arrives.
  std::function<void(pid_t child, const std::string& out)> on_output;
  // Signals sent this many seconds after stdout first shows `signal_when` (after the start
  // when empty), in order.
  struct TimedSignal {
    double after_seconds;
    int signal;
  };
  std::vector<TimedSignal> signals;
  std::string signal_when;
  // Gives the child a terminal as its stderr.
  bool stderr_on_terminal = false;
  // With stderr_on_terminal: the terminal is its stdin too, and this is typed on it.
  std::string terminal_input;
  // stdin from a pipe this is written to, as a scanner types into a station; the pipe is closed
  // after it (the end of input) unless keep_input_open, then only once the child has ended.
  std::optional<std::string> input;
  bool keep_input_open = false;
  // Gives the child a terminal as its stdout (read back into `out`); not with stderr_on_terminal.
  bool stdout_on_terminal = false;
  // Where the child starts; the test's own working directory when empty.
  std::string working_directory;
};

Outcome run_tool(const std::vector<std::string>& arguments, const RunOptions& options = {});

// A simulated controller whose clock runs a hundred times faster, and a short read wait so that
// a refused command fails quickly. The log threshold is left to the tool.
extern const std::vector<std::string> kFastSim;

// run_tool with kFastSim and then `environment` as the settings.
Outcome run(const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment = {});
RunOptions fast(const std::vector<std::string>& environment = {});

std::vector<std::string> lines_of(const std::string& text);
bool contains(const std::string& text, const std::string& part);
// How many times `part` stands in `text`, overlapping ones counted.
std::size_t occurrences(const std::string& text, const std::string& part);

// Every stdout line as JSON; a line that is not JSON fails the test.
std::vector<nlohmann::json> json_lines(const std::string& out);
// The last line that is a result, not an event.
nlohmann::json result_of(const Outcome& outcome);

// The lines of a --json plan run: its step lines in order, and the last line that is neither a
// step nor an event (the run's, or the error that refused it).
struct PlanLines {
  std::vector<nlohmann::json> steps;
  nlohmann::json run;
};
PlanLines plan_lines(const Outcome& outcome);
// Each step's verdict by its name.
std::map<std::string, std::string> verdicts_of(const PlanLines& lines);
// The step line of that name; none fails the test.
const nlohmann::json& step_named(const PlanLines& lines, const std::string& name);
// The measurement of that name in a step line, or nullptr.
const nlohmann::json* measurement(const nlohmann::json& step, const std::string& name);

// The directories in `records` that hold a record.json, sorted.
std::vector<std::string> record_dirs(const std::filesystem::path& records);

// The library's log lines on stderr: priority letter and the text after the tag.
struct LogLine {
  char priority;
  std::string text;
};
std::vector<LogLine> log_lines(const std::string& err);

// Checks record.json files against schemas/record.schema.json: "" when all are valid, else what
// the validator said.
std::string validate_records(const std::vector<std::string>& paths);

// The byte dumps of what `label` wrote, in order.
std::vector<std::vector<std::uint8_t>> written(const std::string& err, const std::string& label);

// A plan whose receiver step lasts 3000 s of controller time, between two resets: a run that
// is still going when a signal comes. No tester: the simulated one would end the step after
// its packets, a few milliseconds.
inline constexpr const char* kLongPlan = R"(
name = "long"
[tester]
kind = "none"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channel = 1
duration_s = 3000
[[step]]
op = "reset"
)";

}  // namespace tool_test
