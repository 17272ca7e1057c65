// The record directory of one plan run: chosen and created before the controller is opened, the
// capture and the log written into it while the run goes on, record.json and the reports once it
// ends.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "record/record.h"

namespace CLI {
class App;
}

namespace bthw::record {

inline constexpr const char* kCaptureFile = "capture.btsnoop";
inline constexpr const char* kLogFile = "log.txt";
// Beside the final name while the run goes on; renamed when it ends.
inline constexpr const char* kPartial = ".partial";

struct RecordOptions {
  std::string dir;                  // --record DIR; by default <records>/<UTC time>_<unit>/
  std::string records = "records";  // --records DIR
  bool none = false;                // --no-record
  std::optional<std::string> unit;
  // Who and where, into the record's station block.
  std::string operator_id;  // --operator
  std::string station_id;   // --station
  std::string fixture;      // --fixture
  int attempt = 1;          // --attempt: a station's retest of the unit counts on
};

// --record, --records, --no-record, --unit, --operator, --station, --fixture and --attempt on a
// subcommand that runs a plan.
void add_record_options(CLI::App* command, RecordOptions& options);

// Why `unit` cannot be a serial: "" when it can; a control character (a GS1 group separator, an
// ESC from a terminal) is refused, never kept or changed.
std::string serial_fault(const std::string& unit);

// An option of a name that may not be empty (--operator ID) into `target`.
void add_name_option(CLI::App* command, const char* option, std::string& target, const char* help);

// Asks for the unit's serial on a terminal: a prompt on `out`, a line from `in`. nullopt (and
// `error`) when `in` is not a terminal or gives no serial.
std::optional<std::string> ask_unit(std::FILE* in, std::FILE* out, std::string& error);

std::string host_name();

class RecordSession {
 public:
  // Creates the directory (an existing one is refused) and, unless BTHW_BTSNOOP is set already,
  // points the transport's capture into it; call before the transport is loaded.
  bool begin(const RecordOptions& options, const std::string& unit, std::time_t started,
             std::string& error);
  bool active() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // Where the tool keeps the library's log while the run goes on.
  std::string log_path() const { return dir_ + "/" + kLogFile + kPartial; }

  // record.json of the run so far, marked not complete.
  bool progress(const Record& record, std::string& error);
  // Renames the capture and the log into place and writes record.json and the reports; the
  // record's file names say which of them there are.
  bool finish(Record& record, std::string& error);

 private:
  std::string dir_;
  bool capture_ = false;
};

}  // namespace bthw::record
