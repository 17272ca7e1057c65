// The log functions the library calls, defined in the tool, which exports them so that the
// library's calls bind here ahead of the log library's (log_sink.h takes the lines).
#include <cstdarg>

#include "log/log_sink.h"

#define BTHW_LOG_EXPORT extern "C" __attribute__((visibility("default")))

BTHW_LOG_EXPORT int __android_log_write(int priority, const char* tag, const char* text) {
  return bthw::tool::log::take_text(priority, tag, text);
}

BTHW_LOG_EXPORT int __android_log_vprint(int priority, const char* tag, const char* format,
                                         va_list args) {
  return bthw::tool::log::take_formatted(priority, tag, format, args);
}

BTHW_LOG_EXPORT int __android_log_print(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = bthw::tool::log::take_formatted(priority, tag, format, args);
  va_end(args);
  return result;
}
