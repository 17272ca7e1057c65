// The benchmarks' platform log: the binary's own __android_log_print, which takes the log
// library's place for the library. It drops every message unless told to hand them to the host
// log stand-in.
#pragma once

#include <string>

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace bench {

enum class Log {
  kNoop,         // dropped at once (the default)
  kDevNull,      // the host log stand-in, its stderr sent to /dev/null
  kFile,         // the host log stand-in, its stderr sent to log_file(), emptied first
  kTool,         // the tool's log as a plain run keeps it (nothing shown), stderr to /dev/null
  kToolPackets,  // the tool's log showing one line per packet (-v) on stderr, sent to log_file()
  kToolAll,      // the tool's log showing every line (-vv) on stderr, sent to log_file()
};

// Whether the log writes to log_file().
constexpr bool to_file(Log log) {
  return log == Log::kFile || log == Log::kToolPackets || log == Log::kToolAll;
}

// Where messages go from now on; the host log has written out everything before it returns.
void set_log(Log log);

// The file of Log::kFile, in a directory of its own that is removed at exit.
const std::string& log_file();

}  // namespace bench
