// Writing a record directory and the report subcommand.
#include "views/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>

#include "record/files.h"
#include "record/visible.h"
#include "views/html.h"
#include "views/junit.h"

namespace bthw::record {

namespace {

// Writes a run's record and its reports into a directory, reads records back, and carries out the
// report subcommand. Writing serialises the record once, stores that text, and builds the reports
// from the parsed text. The subcommand either rebuilds the reports of one directory or, for a
// summary, expands folders, loads what can be read, orders it by start time and counts the yield
// per unit. Helpers return false with a message in error; the subcommand prints it to stderr and
// answers with an exit status.
std::string record_text(const Record& record) {
  // Bytes that are not UTF-8 (a plan file in another encoding) are kept readable, not refused.
  return json_text(to_json(record), 2) + "\n";
}

// Without an XML library the HTML page alone counts as success. With one, an empty document means
// failure, and nothing is written over an existing junit file.
bool write_reports(const std::string& dir, const Record& record, std::string& error) {
  if (!write_file_atomic(dir + "/" + kReportFile, report_html(record), error)) return false;
  if (!junit_available()) return true;
  const std::string xml = junit_xml(record, error);
  return !xml.empty() && write_file_atomic(dir + "/" + kJunitFile, xml, error);
}

// "le-rx ch 17 FAIL" for each step that did not pass and was not skipped.
std::vector<std::string> failing_steps(const Record& record) {
  std::vector<std::string> failing;
  for (const auto& step : record.steps) {
    // Errors and aborted steps are listed along with failed ones; marginal steps are listed only
    // if passes() rejects them.
    if (passes(step.verdict) || step.verdict == Verdict::kSkipped) continue;
    failing.push_back(step.name + " " + verdict_name(step.verdict));
  }
  return failing;
}

}  // namespace

bool write_record_json(const std::string& dir, const Record& record, std::string& error) {
  return write_file_atomic(dir + "/" + kRecordFile, record_text(record), error);
}

bool write_record(const std::string& dir, const Record& record, std::string& error) {
  const std::string text = record_text(record);
  // The record is stored before the reports are attempted, so a failure in a report still leaves
  // the measured data on disk.
  if (!write_file_atomic(dir + "/" + kRecordFile, text, error)) return false;
  // The reports from the record as it reads back, so that `report DIR` gives the same bytes.
  try {
    return write_reports(dir, record_from_json(Json::parse(text)), error);
  } catch (const std::exception& e) {
    error = std::string("the record does not read back: ") + e.what();
    return false;
  }
}

bool read_record(const std::string& path, Record& record, std::string& error) {
  struct stat info {};
  // Accepts a record directory or the JSON file itself. If stat fails, the path is used as a file
  // name and the read below reports the problem.
  const std::string file =
      ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? path + "/" + kRecordFile : path;
  std::string text;
  if (!read_regular_file(file, kMaxRecordBytes, text, error)) return false;
  try {
    // The assignment happens only after the text has been converted, so a conversion that throws
    // leaves the caller's record as it was.
    record = record_from_text(text);
    return true;
  } catch (const Json::parse_error& e) {
    error = file + " is not JSON: " + e.what();
  } catch (const std::exception& e) {
    error = file + ": " + e.what();
  }
  return false;
}

std::string summary_failing(const Record& record) {
  std::string failing;
  for (const auto& step : failing_steps(record)) failing += (failing.empty() ? "" : ", ") + step;
  // An unfinished run is marked even when no step failed. With a failed step it reads like "le-rx
  // ch 17 FAIL (did not finish)".
  if (!record.complete) failing += failing.empty() ? "(did not finish)" : " (did not finish)";
  return failing;
}

// Exit status 2 means wrong usage, 1 a path or record that could not be handled, and 0 success.
// The json flag has an effect only together with summary.
int report_command(const std::vector<std::string>& paths, bool summary, bool json) {
  if (!summary) {
    if (paths.size() != 1) {
      std::fprintf(stderr, "report: one record directory, or --summary DIR...\n");
      return 2;
    }
    Record record;
    std::string error;
    struct stat info {};
    // Only a directory is accepted, although read_record would also take a file, because the
    // reports are written into that same path.
    if (::stat(paths[0].c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      std::fprintf(stderr, "report: %s is not a record directory\n", paths[0].c_str());
      return 1;
    }
    if (!read_record(paths[0], record, error) || !write_reports(paths[0], record, error)) {
      std::fprintf(stderr, "report: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s/%s\n", paths[0].c_str(), kReportFile);
    if (junit_available()) std::printf("%s/%s\n", paths[0].c_str(), kJunitFile);
    return 0;
  }
  // A records folder (no record.json of its own) stands for the record folders in it.
  std::vector<std::string> expanded;
  for (const auto& path : paths) {
    struct stat info {};
    const bool folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    struct stat own {};
    // A folder that has its own record file stands for itself and is not searched further.
    if (folder && ::stat((path + "/" + kRecordFile).c_str(), &own) != 0) {
      std::vector<std::string> inside;
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        if (entry.is_directory(ignored)) inside.push_back(entry.path().string());
      }
      // Directory iteration has no set order. Sorting gives the stable sort below a fixed starting
      // order for records with equal start times.
      std::sort(inside.begin(), inside.end());
      expanded.insert(expanded.end(), inside.begin(), inside.end());
      continue;
    }
    expanded.push_back(path);
  }
  std::vector<Record> records;
  int unreadable = 0;
  for (const auto& path : expanded) {
    // A file beside the record folders that is no record.json (records/results.sqlite, when
    // given records/*) is passed over.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        !std::string_view(path).ends_with(".json")) {
      continue;
    }
    Record record;
    std::string error;
    if (!read_record(path, record, error)) {
      std::fprintf(stderr, "report: %s\n", visible(error).c_str());
      ++unreadable;
      continue;
    }
    records.push_back(std::move(record));
  }
  // Start times are compared as text, which matches time order as long as they share one
  // fixed-width UTC form. The yield count relies on this order to tell a unit's first run from its
  // last.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.started_utc < b.started_utc; });
  // Units by serial, in the order of their runs: the first run's verdict and the last's. A
  // record without a serial is a unit of its own.
  struct Unit {
    bool first_passed;
    bool last_passed;
  };
  std::map<std::string, Unit> units;
  int unnamed = 0;
  for (const auto& record : records) {
    // The counter gives each record without a serial its own key, and the control character in
    // front keeps that key apart from an ordinary serial such as "1".
    const std::string key = record.unit.empty() ? "\x01" + std::to_string(++unnamed) : record.unit;
    const bool passed = passes(record.verdict) && record.complete;
    // emplace leaves an existing entry alone, so first_passed keeps the earliest run and only
    // last_passed moves on. A unit that fails and then passes counts for the final yield but not
    // for the first-pass yield.
    const auto [at, fresh] = units.emplace(key, Unit{passed, passed});
    if (!fresh) at->second.last_passed = passed;
  }
  int first_pass = 0;
  int final_pass = 0;
  for (const auto& [key, unit] : units) {
    first_pass += unit.first_passed ? 1 : 0;
    final_pass += unit.last_passed ? 1 : 0;
  }
  const int count = static_cast<int>(units.size());
  // Guards against division by zero when no record was read. The 100.0 makes the division
  // floating-point, so 2 of 3 gives 66.7 and not 66.
  const auto share = [count](int passed) { return count == 0 ? 0.0 : 100.0 * passed / count; };
  if (json) {
    for (const auto& record : records) {
      const Json line = {{"op", "record"},
                         {"started_utc", record.started_utc},
                         {"unit", record.unit.empty() ? Json(nullptr) : Json(record.unit)},
                         {"verdict", verdict_name(record.verdict)},
                         {"plan", record.plan.name},
                         {"complete", record.complete},
                         {"failing", failing_steps(record)}};
      std::printf("%s\n", json_text(line).c_str());
    }
    const auto yield = [&](int passed) {
      return Json{{"passed", passed}, {"units", count}, {"percent", share(passed)}};
    };
    const Json last = {{"op", "yield"},
                       {"units", count},
                       {"runs", records.size()},
                       {"first_pass", yield(first_pass)},
                       {"final", yield(final_pass)},
                       {"unreadable", unreadable}};
    std::printf("%s\n", json_text(last).c_str());
    // One unreadable record makes the status 1 even though the others were summarised, so a script
    // can notice the gap.
    return unreadable > 0 ? 1 : 0;
  }
  // Aligned columns: time, unit, verdict, plan, what failed.
  std::vector<std::array<std::string, 5>> rows = {
      {"started", "unit", "verdict", "plan", "failing"}};
  for (const auto& record : records) {
    rows.push_back({record.started_utc, record.unit.empty() ? "-" : visible(record.unit),
                    verdict_name(record.verdict),
                    record.plan.name.empty() ? "-" : visible(record.plan.name),
                    visible(summary_failing(record))});
  }
  // The heading row takes part in the widths, so a column is never narrower than its title.
  std::array<std::size_t, 5> widths{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  if (!records.empty()) {
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        // Pads to the column width plus a gap of two: a cell of 4 bytes in a column of 8 is
        // followed by 6 spaces. The last column gets no padding.
        if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
      }
      line.erase(line.find_last_not_of(' ') + 1);
      std::printf("%s\n", line.c_str());
    }
  }
  if (count > 0) {
    std::printf(
        "units: %d; first-pass yield %d of %d (%.1f %%), final yield %d of %d (%.1f %%); "
        "%zu run%s",
        count, first_pass, count, share(first_pass), final_pass, count, share(final_pass),
        records.size(), records.size() == 1 ? "" : "s");
  } else {
    std::printf("yield: no records");
  }
  if (unreadable > 0) std::printf(", %d unreadable", unreadable);
  std::printf("\n");
  return unreadable > 0 ? 1 : 0;
}

}  // namespace bthw::record
