// The record directory of a run.
#include "station/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "record/files.h"
#include "record/visible.h"
#include "views/store.h"

namespace bthw::record {

namespace {

// Makes the directory of a run and keeps its record in step with the run, besides reading the
// options and the serial that go into it. A session starts with begin, which creates the directory
// and may direct the traffic capture into it; progress then rewrites the record as that of an
// unfinished run, and finish gives the files their final names and writes the real record. With
// recording turned off, begin succeeds without creating a directory. Serials from the option and
// from the prompt pass the same check.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A file of the run renamed to its final name; false when the run left none.
bool settle(const std::string& dir, const char* name) {
  // Files carry the partial suffix until the run finishes, so one still bearing it belongs to a
  // run that did not get that far.
  const std::string partial = dir + "/" + name + kPartial;
  if (!exists(partial)) return false;
  return ::rename(partial.c_str(), (dir + "/" + name).c_str()) == 0;
}

}  // namespace

// Returns an empty string for a serial that can be used. When neither search finds anything both
// give npos, the largest value, so the smaller of the two is the first offending byte or npos.
std::string serial_fault(const std::string& unit) {
  // A tab too, as the station refuses a scanned one: it would split a table's columns.
  const auto at = std::min(first_control(unit), unit.find('\t'));
  if (at == std::string::npos) return "";
  // A control character that starts with the byte C2 takes two bytes in UTF-8, and both are needed
  // to show it. Positions are reported from 1, so a tab after "SN1" is at byte 4.
  const std::string shown =
      unit[at] == '\t' ? "\\u0009"
                       : visible(std::string_view(unit).substr(at, unit[at] == '\xc2' ? 2 : 1));
  return "the serial holds a control character (" + shown + " at byte " + std::to_string(at + 1) +
         "); a serial is printable text (a scanner's group separator or ESC is not part of it)";
}

// The callback keeps the option's name as a pointer and the target as a reference, so both must
// live until the command line has been parsed. An empty value is refused rather than taken as not
// given.
void add_name_option(CLI::App* command, const char* option, std::string& target, const char* help) {
  command
      ->add_option_function<std::string>(
          option,
          [option, &target](const std::string& value) {
            if (value.empty()) throw CLI::ValidationError(option, "is empty");
            target = value;
          },
          help)
      ->type_name("ID");
}

void add_record_options(CLI::App* command, RecordOptions& options) {
  auto* record = command
                     ->add_option("--record", options.dir,
                                  "Record directory to create (default records/<UTC time>_<unit>/ "
                                  "here); an existing one is "
                                  "refused")
                     ->type_name("DIR");
  auto* records = command
                      ->add_option("--records", options.records,
                                   "Where the record directory <UTC time>_<unit>/ is made "
                                   "(default records/)")
                      ->type_name("DIR")
                      ->excludes(record);
  // Together with the exclusion above, at most one of the three options can be given.
  command->add_flag("--no-record", options.none, "Write no record")->excludes(record, records);
  add_name_option(command, "--operator", options.operator_id,
                  "Who tests the unit, into the record");
  add_name_option(command, "--station", options.station_id, "The test station, into the record");
  add_name_option(command, "--fixture", options.fixture,
                  "The fixture the unit is on, into the record");
  command->add_option("--attempt", options.attempt, "This run's attempt at the unit, from 1")
      ->check(CLI::Range(1, 1000));
  command
      ->add_option_function<std::string>(
          "--unit",
          [&options](const std::string& unit) {
            // Checked while parsing, so a bad serial ends the command before a run starts.
            if (unit.empty()) throw CLI::ValidationError("--unit", "the serial is empty");
            if (const std::string fault = serial_fault(unit); !fault.empty()) {
              throw CLI::ValidationError("--unit", fault);
            }
            options.unit = unit;
          },
          "Serial of the unit under test, as the record names it")
      ->type_name("SERIAL");
}

std::optional<std::string> ask_unit(std::FILE* in, std::FILE* out, std::string& error) {
  // Without a terminal the prompt could wait for input nobody will type, so the caller gets an
  // error instead.
  if (::isatty(::fileno(in)) != 1) {
    error = "the plan asks for the unit under test and there is no terminal to ask on: give --unit";
    return std::nullopt;
  }
  std::fputs("Unit under test (serial): ", out);
  // The prompt ends without a newline, so it might stay in the buffer while the read waits.
  std::fflush(out);
  std::array<char, 256> line{};
  if (std::fgets(line.data(), line.size(), in) == nullptr) {
    error = "no unit given";
    return std::nullopt;
  }
  std::string unit = line.data();
  // Takes off the line end and outer spaces, so "  SN12 " becomes "SN12". Tabs are left in for
  // serial_fault to refuse.
  while (!unit.empty() && (unit.back() == '\n' || unit.back() == '\r' || unit.back() == ' ')) {
    unit.pop_back();
  }
  const auto first = unit.find_first_not_of(' ');
  if (first == std::string::npos) {
    error = "no unit given";
    return std::nullopt;
  }
  unit = unit.substr(first);
  if (std::string fault = serial_fault(unit); !fault.empty()) {
    error = std::move(fault);
    return std::nullopt;
  }
  return unit;
}

std::string host_name() {
  std::array<char, 256> name{};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut short.
  // A failure gives an empty name.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

bool RecordSession::begin(const RecordOptions& options, const std::string& unit,
                          std::time_t started, std::string& error) {
  if (options.none) return true;
  if (!options.dir.empty()) {
    if (!create_new_directory(options.dir, error)) return false;
    // Set only once the directory has been created, so a refused one is never written to.
    dir_ = options.dir;
  } else {
    dir_ = create_record_directory(options.records, started, unit, error);
    if (dir_.empty()) return false;
  }
  // The whole run's traffic, unless the caller asked for its own capture.
  const char* asked = std::getenv("BTHW_BTSNOOP");
  // An empty variable counts as unset, which is why setenv below is told to overwrite.
  if (asked == nullptr || *asked == '\0') {
    const std::string capture = dir_ + "/" + kCaptureFile + kPartial;
    ::setenv("BTHW_BTSNOOP", capture.c_str(), 1);
    // Remembers that the capture is this session's own; finish leaves a capture the caller asked
    // for alone.
    capture_ = true;
  }
  return true;
}

bool RecordSession::progress(const Record& record, std::string& error) {
  if (!active()) return true;
  // The changes go into a copy, so the caller's record keeps its true state for the next step and
  // for finish.
  Record partial = record;
  // Should the run end here, unannounced, its record says that it did not finish.
  partial.complete = false;
  partial.verdict = Verdict::kAborted;
  partial.ended_utc.clear();
  partial.exit_status.reset();
  partial.error = "the run did not finish: this record was written after its last step shown";
  return write_record_json(dir_, partial, error);
}

bool RecordSession::finish(Record& record, std::string& error) {
  if (!active()) return true;
  // The renames come before the write because the record names the files. A file that is absent or
  // could not be renamed is recorded as an empty name.
  record.capture_file = capture_ && settle(dir_, kCaptureFile) ? kCaptureFile : "";
  record.log_file = settle(dir_, kLogFile) ? kLogFile : "";
  return write_record(dir_, record, error);
}

}  // namespace bthw::record
