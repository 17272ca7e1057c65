// The benchmarks' platform log: the binary's own __android_log_print, which takes the log
// library's place for the library. It drops every message unless told to hand them to the host
// log stand-in.
#pragma once

#include <string>

#include "line_count.h"

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace bench {

enum class Log {
  kNoop,     // dropped at once (the default)
  kDevNull,  // the host log stand-in, its stderr sent to /dev/null
  kFile,     // the host log stand-in, its stderr sent to log_file(), emptied first
  kPipe,     // the host log stand-in, its stderr a pipe that a thread of the harness drains
  // The tool's log as a run with a record keeps it: every line in the record's log (log_file())
  kTool,         // nothing shown (a plain run), stderr to /dev/null
  kToolPackets,  // one decoded line per packet shown (-v) on stderr, sent to shown_file()
  kToolAll,      // every line shown (-vv) on stderr, sent to shown_file()
};

// Whether the log writes its lines to log_file().
constexpr bool to_file(Log log) {
  return log == Log::kFile || log == Log::kTool || log == Log::kToolPackets || log == Log::kToolAll;
}
// Whether its byte lines are counted once it is set back to the no-op log.
constexpr bool counted(Log log) { return to_file(log) || log == Log::kPipe; }

// Where messages go from now on; the host log has written out everything before it returns.
void set_log(Log log);

// The byte lines of the last counted log, once it was set back to the no-op log: those in
// log_file(), or those the pipe's reader read.
Counted last_count();

// The file of the whole log, in a directory of its own that is removed at exit.
const std::string& log_file();
// Where the tool's log shows lines (stderr), beside log_file().
const std::string& shown_file();

}  // namespace bench
