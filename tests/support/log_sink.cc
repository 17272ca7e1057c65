#include "log_sink.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace logsink {
namespace {

std::atomic<Sink> installed{nullptr};

}  // namespace

Sink install(Sink sink) { return installed.exchange(sink); }

}  // namespace logsink

// Formats even when nothing takes the line, so that a format and arguments that do not match
// show up under the sanitizers.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int priority,
                                                                          const char* tag,
                                                                          const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (const logsink::Sink sink = logsink::installed.load()) sink(priority, tag, text);
  return 1;
}
