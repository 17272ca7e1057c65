// Results for a person (one line each, or a table row) or for a station script (one JSON object
// per line).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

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

  std::string op;    // the subcommand that gives this result: "reset", "le-rx", ...
  std::string name;  // its row in the table of a sequence; op when empty
  bool ok = false;
  bool skipped = false;
  std::string error;             // why it failed, for a person
  Json values = Json::object();  // measured values and the arguments used, by field name
  std::string summary;           // the same values for a person
  // PASS, MARGINAL or FAIL when limits judged the values; shown in place of "ok".
  std::string verdict;
  // A reader thread of the library may still be using the controller, so nothing may close it.
  bool reader_running = false;
};

class Reporter {
 public:
  Reporter(bool json, bool table) : json_(json), table_(table) {}

  bool json() const { return json_; }
  // Something that happened on the way to a result: an inquiry's device, test mode entered.
  // Readable text is left out of a table.
  void event(const std::string& op, const std::string& event, const Json& fields,
             const std::string& text);
  void result(const Result& result);
  void table_header();
  void table_footer(int passed, int failed, int skipped);

 private:
  bool json_;
  bool table_;
};

// One line on stdout, flushed at once.
void print_line(const std::string& line);

// Numbers for output: `value` to `decimals` decimal places, and a float as the shortest text that
// gives it back.
double rounded(double value, int decimals);
double shortest(float value);

// printf into a string.
std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bthw::tool
