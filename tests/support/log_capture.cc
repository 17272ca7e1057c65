// The interposed log entry point and its record.
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace logcap {
namespace {

std::mutex& guard() {
  static std::mutex instance;
  return instance;
}

std::vector<Line>& record() {
  static std::vector<Line> instance;
  return instance;
}

}  // namespace

void clear() {
  std::lock_guard lock(guard());
  record().clear();
}

std::vector<Line> lines() {
  std::lock_guard lock(guard());
  return record();
}

std::vector<std::string> errors() {
  std::vector<std::string> out;
  for (const Line& line : lines()) {
    if (line.priority == kError) out.push_back(line.text);
  }
  return out;
}

}  // namespace logcap

extern "C" __attribute__((visibility("default"))) int __android_log_print(int priority,
                                                                          const char* tag,
                                                                          const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard lock(logcap::guard());
  logcap::record().push_back({priority, tag, text});
  return 1;
}
