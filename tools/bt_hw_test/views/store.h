// The record of a run written to its directory, and the report subcommand that reads it back.
#pragma once

#include <string>
#include <vector>

#include "record/record.h"

namespace bthw::record {

inline constexpr const char* kRecordFile = "record.json";
inline constexpr const char* kReportFile = "report.html";
inline constexpr const char* kJunitFile = "junit.xml";

// record.json, then report.html and junit.xml made from what record.json holds, each file whole
// or not there at all.
bool write_record(const std::string& dir, const Record& record, std::string& error);
// record.json alone, as a run rewrites it after each step.
bool write_record_json(const std::string& dir, const Record& record, std::string& error);

// Reads DIR/record.json (or a record file named directly).
bool read_record(const std::string& path, Record& record, std::string& error);

// The summary's last column: the steps that did not pass, and whether the run did not finish.
std::string summary_failing(const Record& record);

// bt-hw-test report DIR: report.html and junit.xml again from record.json; with `summary`, a line
// per record and the yield. Returns the exit status.
int report_command(const std::vector<std::string>& paths, bool summary, bool json = false);

}  // namespace bthw::record
