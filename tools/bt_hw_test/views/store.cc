// Writing a record directory and the report subcommand.
#include "views/store.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "record/files.h"
#include "views/html.h"
#include "views/junit.h"

namespace bthw::record {

namespace {

std::string record_text(const Record& record) {
  // Bytes that are not UTF-8 (a plan file in another encoding) are kept readable, not refused.
  return json_text(to_json(record), 2) + "\n";
}

bool write_reports(const std::string& dir, const Record& record, std::string& error) {
  if (!write_file_atomic(dir + "/" + kReportFile, report_html(record), error)) return false;
  if (!junit_available()) return true;
  const std::string xml = junit_xml(record, error);
  return !xml.empty() && write_file_atomic(dir + "/" + kJunitFile, xml, error);
}

}  // namespace

bool write_record_json(const std::string& dir, const Record& record, std::string& error) {
  return write_file_atomic(dir + "/" + kRecordFile, record_text(record), error);
}

bool write_record(const std::string& dir, const Record& record, std::string& error) {
  const std::string text = record_text(record);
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
  const std::string file =
      ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? path + "/" + kRecordFile : path;
  std::string text;
  if (!read_regular_file(file, kMaxRecordBytes, text, error)) return false;
  try {
    record = record_from_text(text);
    return true;
  } catch (const Json::parse_error& e) {
    error = file + " is not JSON: " + e.what();
  } catch (const std::exception& e) {
    error = file + ": " + e.what();
  }
  return false;
}

std::string summary_line(const Record& record) {
  std::string line = record.started_utc + "  " + (record.unit.empty() ? "-" : record.unit) + "  " +
                     verdict_name(record.verdict) + "  " +
                     (record.plan.name.empty() ? "-" : record.plan.name);
  std::string failing;
  for (const auto& step : record.steps) {
    if (passes(step.verdict) || step.verdict == Verdict::kSkipped) continue;
    if (!failing.empty()) failing += ", ";
    failing += step.name + " " + verdict_name(step.verdict);
  }
  if (!failing.empty()) line += "  failing: " + failing;
  if (!record.complete) line += "  (did not finish)";
  return line;
}

int report_command(const std::vector<std::string>& paths, bool summary) {
  if (!summary) {
    if (paths.size() != 1) {
      std::fprintf(stderr, "report: one record directory, or --summary DIR...\n");
      return 2;
    }
    Record record;
    std::string error;
    struct stat info {};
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
  int records = 0;
  int passed = 0;
  int unreadable = 0;
  for (const auto& path : paths) {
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
      std::fprintf(stderr, "report: %s\n", error.c_str());
      ++unreadable;
      continue;
    }
    ++records;
    passed += passes(record.verdict) ? 1 : 0;
    std::printf("%s\n", summary_line(record).c_str());
  }
  if (records > 0) {
    std::printf("yield: %d of %d passed (%.1f %%)", passed, records,
                100.0 * passed / static_cast<double>(records));
  } else {
    std::printf("yield: no records");
  }
  if (unreadable > 0) std::printf(", %d unreadable", unreadable);
  std::printf("\n");
  return unreadable > 0 ? 1 : 0;
}

}  // namespace bthw::record
