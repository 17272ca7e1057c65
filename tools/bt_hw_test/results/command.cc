// The results subcommand, import, and the write at the end of a run with what waits.
#include "results/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "record/files.h"
#include "results/dashboard.h"
#include "results/store.h"
#include "results/summary.h"
#include "views/store.h"

namespace bthw::results {

namespace fs = std::filesystem;

namespace {

// The exit status when the work itself fails: no SQLite file to read, a database error, an import
// path or record that could not be read, or a dashboard that was not written.
constexpr int kExitFailure = 1;
// The exit status for a database location or a time bound that does not parse; results_command
// returns it before it opens any database.
constexpr int kExitUsage = 2;

// Parses `text` and puts `from` before the reason on failure, so the message tells whether the
// flag, the plan or the environment held the bad location. On success `error` is left untouched.
std::optional<Location> located(const std::string& text, const std::string& from,
                                std::string& error) {
  std::string why;
  auto location = parse_location(text, why);
  if (!location) error = from + ": " + why;
  return location;
}

// The file name of a run's entry in the waiting folder. Every character but letters, digits and
// '-' becomes '_', so an id with a path separator still names one file: "a/b:1" gives "a_b_1".
// after_run writes the entry under this name and sent looks it up by the same one, so both must
// keep using this function.
std::string waiting_name(const std::string& run_id) {
  std::string name = run_id;
  for (auto& c : name) {
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  return name;
}

// A waiting folder's entry: the record folder, then the database it waits for (as shown).
struct Entry {
  std::string dir;
  std::string location;
};

// Gives nullopt when the file cannot be read. The callers differ on that: sent takes it as a run
// that waited in no entry, send_waiting passes over the file.
std::optional<Entry> read_entry(const std::string& path) {
  std::string text;
  std::string why;
  if (!record::read_file(path, text, why)) return std::nullopt;
  Entry entry;
  const auto end = text.find('\n');
  // Without a newline `end` is npos, so the whole text becomes the folder and the location stays
  // empty.
  entry.dir = text.substr(0, end);
  if (end != std::string::npos) {
    // after_run ends the entry with a newline, and locations are compared exactly, so trailing
    // newlines must go: "/r/a\nX\n" gives the folder "/r/a" and the location "X".
    entry.location = text.substr(end + 1);
    while (!entry.location.empty() && entry.location.back() == '\n') entry.location.pop_back();
  }
  return entry;
}

// A run now in the database `location`: its entry and its folder's marker go when it waited
// for this database (or waited in no entry); a wait for another database stays.
void sent(const std::string& dir, const std::string& run_id, const std::string& waiting_folder,
          const std::string& location) {
  // Taking an error_code keeps fs::remove from throwing: the run is in the database by now, and a
  // leftover file must not turn that into a failure.
  std::error_code ignored;
  const fs::path entry = fs::path(waiting_folder) / waiting_name(run_id);
  if (const auto waiting = read_entry(entry.string())) {
    // Returns before either removal, so the marker in the record folder stays along with the entry
    // for the other database.
    if (waiting->location != location) return;
    fs::remove(entry, ignored);
  }
  fs::remove(fs::path(dir) / kWaitingMarker, ignored);
}

// The one wording for a database failure, used on stderr and in the waiting marker. It names the
// database by `shown`, and the exception's text passes through redact() first.
std::string why_text(const DatabaseError& e, const Location& location) {
  return "results database " + location.shown + " " + failure_text(e.failure()) + " (" +
         redact(e.what()) + ")";
}

}  // namespace

void add_results_options(CLI::App* command, ResultsOptions& options) {
  auto* url = command->add_option(
      "--results", options.url,
      "Results database this run's record goes into as well: sqlite:PATH or postgresql://... "
      "(default: the plan's [station] results, BTHW_RESULTS, else " +
          std::string(kDefaultLocation) + ")");
  url->type_name("URL");
  // excludes() makes giving both flags a usage error at parsing, so choose never has to weigh one
  // against the other.
  command->add_flag("--no-results", options.none, "Write this run into no results database")
      ->excludes(url);
}

// Has three outcomes: nullopt with `error` set for a location that does not parse, a Choice
// without a location when nothing is to be written, and a Choice with one. Callers must tell the
// first two apart, as only the first is an error.
std::optional<Choice> choose(const ResultsOptions& options, const std::optional<std::string>& plan,
                             std::string& error) {
  Choice choice;
  // The location is still unset here, and after_run returns at once on such a choice.
  if (options.none) return choice;
  std::string text = kDefaultLocation;
  choice.from = "default";
  if (options.url) {
    text = *options.url;
    choice.from = "--results";
  } else if (plan) {
    text = *plan;
    // A variable that is set but empty counts as not set, so the default applies.
    choice.from = "the plan's [station] results";
  } else if (const char* env = std::getenv("BTHW_RESULTS"); env != nullptr && *env != '\0') {
    text = env;
    choice.from = "BTHW_RESULTS";
  }
  choice.location = located(text, choice.from, error);
  if (!choice.location) return std::nullopt;
  // A build without SQLite keeps no default database; one asked for is said to be missing.
  if (choice.from == "default" && !available(choice.location->kind)) choice.location.reset();
  return choice;
}

// Goes through the waiting folder and writes each record whose entry names this database. An entry
// is dropped only after its write_run returned, so when the database throws midway, that entry and
// the later ones are still there for the next try.
int send_waiting(Database& db, const std::string& location, const std::string& waiting_folder) {
  std::error_code error;
  // The paths are gathered before any is handled, because sent and the removal below delete files
  // from the very folder being listed.
  std::vector<fs::path> entries;
  // With the error_code a folder that does not exist gives an empty listing instead of an
  // exception, and the function returns 0.
  for (const auto& entry : fs::directory_iterator(waiting_folder, error)) {
    if (entry.is_regular_file()) entries.push_back(entry.path());
  }
  // A directory listing has no set order; sorting by path makes the order of writing the same each
  // time.
  std::sort(entries.begin(), entries.end());
  int count = 0;
  for (const auto& path : entries) {
    const auto entry = read_entry(path.string());
    // An entry for another database is left as it is, to be sent when that one is opened.
    if (!entry || entry->location != location) continue;
    record::Record record;
    std::string why;
    if (!record::read_record(entry->dir, record, why)) {
      std::fprintf(stderr,
                   "bt-hw-test: a waiting result's record cannot be read, so it no longer waits: "
                   "%s\n",
                   why.c_str());
      // Dropping the entry keeps the same complaint from coming back with each later run.
      fs::remove(path, error);
      continue;
    }
    write_run(db, record, entry->dir);
    sent(entry->dir, run_id_of(record), waiting_folder, location);
    // The result of write_run is not looked at, so a run that was in the database before counts as
    // sent too.
    ++count;
  }
  return count;
}

// Opens and migrates the database, sends what waited, then writes this run. An exception derived
// from std::exception at any of these steps leads to the catch block, which leaves this run's
// result waiting.
void after_run(const Choice& choice, const record::Record& record, const std::string& dir,
               const std::string& waiting_folder) {
  if (!choice.location) return;
  const Location& location = *choice.location;
  try {
    auto db = open_database(location);
    migrate(*db);
    // What waited first: it ran earlier, and runs of one second are told apart by the order
    // they were written in.
    const int waited = send_waiting(*db, location.shown, waiting_folder);
    write_run(*db, record, dir);
    if (waited > 0) {
      std::fprintf(stderr, "bt-hw-test: %d result%s that waited sent to %s\n", waited,
                   waited == 1 ? "" : "s", location.shown.c_str());
    }
    return;
  } catch (const std::exception& e) {
    // Whatever went wrong, the run's result waits; nothing here changes how the run ends.
    const auto* failed = dynamic_cast<const DatabaseError*>(&e);
    // An exception that is no DatabaseError, such as one from the file system, is wrapped as
    // kOther so that why_text can word both kinds.
    const std::string why =
        why_text(failed != nullptr ? *failed : DatabaseError(Failure::kOther, e.what()), location);
    // The run's own result waits: a marker in its folder, an entry in the folder of waiting ones.
    std::string error;
    const std::string entry = waiting_folder + "/" + waiting_name(run_id_of(record));
    std::error_code made;
    // A failure to make the folder is not checked here, because writing the entry then fails and
    // sets `error`.
    fs::create_directories(waiting_folder, made);
    // The marker is written first, and && skips the entry if that fails. The entry is what
    // send_waiting reads: it holds the absolute record folder, so that it still resolves from
    // another working directory, and `shown`, which must match exactly later.
    const bool kept = record::write_file_atomic(dir + "/" + kWaitingMarker,
                                                "this run's result waits: " + why + ", at " +
                                                    record::utc_text(std::time(nullptr)) + "\n",
                                                error) &&
                      record::write_file_atomic(
                          entry, fs::absolute(dir).string() + "\n" + location.shown + "\n", error);
    if (kept) {
      std::fprintf(stderr,
                   "bt-hw-test: %s; this run's result waits (%s) for the next run or "
                   "`bt-hw-test results import`\n",
                   why.c_str(), entry.c_str());
    } else {
      std::fprintf(stderr,
                   "bt-hw-test: %s, and it could not be kept waiting (%s); `bt-hw-test results "
                   "import %s` sends it\n",
                   why.c_str(), error.c_str(), dir.c_str());
    }
  }
}

ImportCounts import_records(Database& db, const std::vector<std::string>& paths,
                            const std::string& location, const std::string& waiting_folder) {
  ImportCounts counts;
  db.set_bulk(true);
  // Handles one record folder. An unreadable one is reported and counted, and the import goes on
  // with the next.
  const auto one = [&](const std::string& dir) {
    record::Record record;
    std::string why;
    if (!record::read_record(dir, record, why)) {
      std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
      ++counts.unreadable;
      return;
    }
    // The database gets an absolute path without "." or ".." parts, whatever way the folder was
    // typed.
    switch (write_run(db, record, fs::absolute(dir).lexically_normal().string())) {
      case Written::kAdded:
        ++counts.added;
        break;
      case Written::kAlreadyThere:
        ++counts.already;
        break;
      case Written::kCompleted:
        ++counts.completed;
        break;
    }
    // Reached for all three outcomes above, so a run that was in the database before also stops
    // waiting for it.
    sent(dir, run_id_of(record), waiting_folder, location);
  };
  for (const auto& path : paths) {
    std::error_code error;
    // A path that holds a record file itself is imported alone; its subfolders are not searched.
    // Otherwise the folders directly in it are tried, one level deep.
    if (fs::is_regular_file(fs::path(path) / record::kRecordFile, error)) {
      one(path);
      continue;
    }
    std::vector<std::string> dirs;
    // A path that does not exist gives an empty listing, and so ends in the message below rather
    // than in an exception.
    for (const auto& entry : fs::directory_iterator(path, error)) {
      if (entry.is_directory() && fs::is_regular_file(entry.path() / record::kRecordFile)) {
        dirs.push_back(entry.path().string());
      }
    }
    if (dirs.empty()) {
      std::fprintf(stderr, "bt-hw-test: %s: no %s in it or in the folders in it\n", path.c_str(),
                   record::kRecordFile);
      // The path as a whole counts as one unreadable record, which makes results_command return a
      // failure status.
      ++counts.unreadable;
      continue;
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) one(dir);
  }
  // Called after the last write and while bulk mode is still on; the caller prints its counts only
  // after both calls have returned.
  db.durable();
  db.set_bulk(false);
  return counts;
}

// The options are bound to the fields of `command`, which CLI11 fills in while parsing, so
// `command` must stay where it is until then.
void add_results_command(CLI::App& app, ResultsCommand& command) {
  command.command = app.add_subcommand(
      "results",
      "The line's figures from the results database: per plan units, runs, first-pass and final "
      "yield, retests, station errors, the failing steps and each limited measurement's spread "
      "and Cpk");
  // Both `results` and `results import` take --results, bound to the same field, so
  // results_command need not know on which of the two it was given.
  const auto add_url = [&command](CLI::App* to) {
    to->add_option("--results", command.url,
                   "Results database: sqlite:PATH or postgresql://... (default: BTHW_RESULTS, "
                   "else " +
                       std::string(kDefaultLocation) + ")")
        ->type_name("URL");
  };
  add_url(command.command);
  command.command->add_option("--plan", command.plan, "Only the runs of the plan of this name")
      ->type_name("NAME");
  command.command
      ->add_option("--since", command.since,
                   "Only runs started at or after this UTC time (2026-12-24 or "
                   "2026-12-24T03:00:00Z)")
      ->type_name("UTC");
  command.command->add_option("--until", command.until, "Only runs started before this UTC time")
      ->type_name("UTC");
  command.command->add_flag("--json", command.json, "The figures as one JSON object");
  command.command
      ->add_option("--html", command.html,
                   "Also a dashboard page (yield over time, Pareto, each measurement's histogram "
                   "and control chart), self-contained")
      ->type_name("FILE");
  command.import = command.command->add_subcommand(
      "import",
      "Writes record folders (DIR/record.json), and folders of them, into the results database; "
      "a run already there counts once");
  add_url(command.import);
  command.import->add_option("DIR", command.paths, "Record folders or folders of them")->required();
}

int results_command(const ResultsCommand& command, bool json) {
  // The same order as in choose, but without a plan to ask: the flag, then a non-empty
  // BTHW_RESULTS, then the default.
  std::string text = kDefaultLocation;
  std::string from = "default";
  if (command.url) {
    text = *command.url;
    from = "--results";
  } else if (const char* env = std::getenv("BTHW_RESULTS"); env != nullptr && *env != '\0') {
    text = env;
    from = "BTHW_RESULTS";
  }
  std::string error;
  const auto location = located(text, from, error);
  if (!location) {
    std::fprintf(stderr, "bt-hw-test: %s\n", error.c_str());
    return kExitUsage;
  }
  const bool importing = command.import->parsed();
  Filter filter;
  filter.plan = command.plan;
  // Checks both bounds with one body: each tuple pairs the text given with the filter field to
  // fill and the name for the message. A bound that is not given leaves its field empty, which
  // means no bound.
  for (const auto& [given, bound, name] : {std::tuple{&command.since, &filter.since, "--since"},
                                           std::tuple{&command.until, &filter.until, "--until"}}) {
    if (!*given) continue;
    *bound = utc_bound(**given);
    if (!*bound) {
      std::fprintf(stderr,
                   "%s: '%s' is not a UTC time; the forms are 2026-12-24, 2026-12-24T03:00Z and "
                   "2026-12-24T03:00:00Z\nRun with --help for more information.\n",
                   name, given->value_or("").c_str());
      return kExitUsage;
    }
  }
  // Only reading needs the file to be there already; an import goes on to open and migrate the
  // database.
  if (!importing && location->kind == Location::Kind::kSqlite && !fs::exists(location->path)) {
    std::fprintf(stderr, "bt-hw-test: results database %s: no such file; no run has written one\n",
                 location->shown.c_str());
    return kExitFailure;
  }
  try {
    auto db = open_database(*location);
    if (importing) {
      migrate(*db);
      const auto counts = import_records(*db, command.paths, location->shown);
      // Runs after the import, which has already dropped the entries of the runs it wrote, so
      // `waited` counts only results from other folders.
      const int waited = send_waiting(*db, location->shown);
      std::printf("%d run%s added, %d already there, %d completed%s into %s\n", counts.added,
                  counts.added == 1 ? "" : "s", counts.already, counts.completed,
                  waited > 0 ? (", " + std::to_string(waited) + " that waited sent").c_str() : "",
                  location->shown.c_str());
      // The summary line comes first and the readable records stay written: with 3 added and 1
      // unreadable, the line says 3 added and the status is still a failure.
      if (counts.unreadable > 0) {
        std::fprintf(stderr, "bt-hw-test: %d record%s could not be read\n", counts.unreadable,
                     counts.unreadable == 1 ? "" : "s");
        return kExitFailure;
      }
      return 0;
    }
    // A database no run has written to yet holds no tables: no runs.
    const auto plans =
        schema_version(*db) == 0 ? std::vector<PlanFigures>{} : summarize(*db, filter);
    // JSON is chosen by the tool's own --json or by the one on `results`.
    if (json || command.json) {
      std::printf("%s\n", record::json_text(summary_json(plans)).c_str());
    } else {
      std::fputs(summary_text(plans).c_str(), stdout);
    }
    if (!command.html.empty()) {
      if (!record::write_file_atomic(command.html, dashboard_html(plans, filter, location->shown),
                                     error)) {
        std::fprintf(stderr, "bt-hw-test: the dashboard was not written: %s\n", error.c_str());
        return kExitFailure;
      }
      // This goes to stderr so that stdout holds nothing but the figures, which a script may be
      // parsing as JSON.
      std::fprintf(stderr, "bt-hw-test: dashboard in %s\n", command.html.c_str());
    }
    return 0;
  } catch (const DatabaseError& e) {
    std::fprintf(stderr, "bt-hw-test: %s\n", why_text(e, *location).c_str());
    return kExitFailure;
  }
}

}  // namespace bthw::results
