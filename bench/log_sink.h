// The benchmarks' platform log: the binary's own __android_log_print, which takes the log
// library's place for the library. It drops every message unless told to hand them to the host
// log stand-in.
#pragma once

#include <string>

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace bench {

enum class Log {
  kNoop,     // dropped at once (the default)
  kDevNull,  // the host log stand-in, its stderr sent to /dev/null
  kFile,     // the host log stand-in, its stderr sent to log_file(), emptied first
};

// Where messages go from now on; the host log has written out everything before it returns.
void set_log(Log log);

// The file of Log::kFile, in a directory of its own that is removed at exit.
const std::string& log_file();

}  // namespace bench
