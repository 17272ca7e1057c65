// bt-hw-test results: the line's figures from a results database, `results import` of record
// folders, and the write of each plan run's record at its end (kept waiting when the database
// cannot take it, and sent by the next run or import).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/record.h"
#include "results/database.h"

namespace CLI {
class App;
}

namespace bthw::results {

// The record folder's marker of a result that waits, and the folder of those waiting.
inline constexpr const char* kWaitingMarker = "results-waiting.txt";
inline constexpr const char* kWaitingFolder = "records/.results-waiting";

struct ResultsOptions {
  std::optional<std::string> url;  // --results URL
  bool none = false;               // --no-results
};

// --results and --no-results on a subcommand that runs a plan.
void add_results_options(CLI::App* command, ResultsOptions& options);

struct Choice {
  std::optional<Location> location;  // none: no results written
  std::string from;                  // "--results", "the plan's [station] results", ...
};

// The database a run writes to: --results, else the plan's [station] results, else
// BTHW_RESULTS, else the default; none with --no-results. nullopt and `error` (a usage error)
// when the chosen one is not a database location.
std::optional<Choice> choose(const ResultsOptions& options, const std::optional<std::string>& plan,
                             std::string& error);

// Writes the run's record (in `dir`, just written) to the chosen database, then sends what
// waited. When the database cannot take it, the result is kept waiting and one line on stderr
// says so and why; nothing here changes the run's verdict or exit status.
void after_run(const Choice& choice, const record::Record& record, const std::string& dir,
               const std::string& waiting_folder = kWaitingFolder);

// Every result that waits for `db` (at `location`, as shown) sent to it; the number sent. Lines
// on stderr for records that are gone. Throws DatabaseError when the database fails on the way.
int send_waiting(Database& db, const std::string& location,
                 const std::string& waiting_folder = kWaitingFolder);

struct ImportCounts {
  int added = 0;
  int already = 0;    // there before: a record counts once
  int completed = 0;  // replaced a copy written while the run went on
  int unreadable = 0;
};
// Record folders (DIR/record.json) and folders of them, each run in one transaction; a run that
// waited for this database (at `location`, as shown) no longer waits.
ImportCounts import_records(Database& db, const std::vector<std::string>& paths,
                            const std::string& location,
                            const std::string& waiting_folder = kWaitingFolder);

struct ResultsCommand {
  CLI::App* command = nullptr;
  CLI::App* import = nullptr;
  std::optional<std::string> url;
  std::optional<std::string> plan;
  std::optional<std::string> since;
  std::optional<std::string> until;
  bool json = false;
  std::string html;
  std::vector<std::string> paths;  // import
};

void add_results_command(CLI::App& app, ResultsCommand& command);
// Runs `results` or `results import`; returns the exit status. `json` is the tool's --json.
int results_command(const ResultsCommand& command, bool json);

}  // namespace bthw::results
