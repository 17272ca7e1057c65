// The record of the library's log, kept by the test binary's log sink.
#include "log_capture.h"

#include <mutex>

#include "log_sink.h"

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

void keep(int priority, const char* tag, const char* text) {
  std::lock_guard lock(guard());
  record().push_back({priority, tag, text});
}

// Installed before main, so that no line of a test goes unrecorded.
[[maybe_unused]] const logsink::Sink kPrevious = logsink::install(keep);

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
