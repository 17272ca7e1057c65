// The no-op log sink, and its switch to the host log stand-in.
#include "log_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

// The host log stand-in's formatting entry point (host/log).
extern "C" int __android_log_vprint(int priority, const char* tag, const char* format,
                                    va_list args);

namespace bench {
namespace {

std::atomic<bool> host_log{false};
int saved_stderr = -1;

}  // namespace

void set_host_log(bool on) {
  if (on == host_log.load(std::memory_order_relaxed)) return;
  std::fflush(stderr);
  if (on) {
    saved_stderr = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  } else {
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    saved_stderr = -1;
  }
  host_log.store(on, std::memory_order_relaxed);
}

}  // namespace bench

extern "C" __attribute__((visibility("default"))) int __android_log_print(int priority,
                                                                          const char* tag,
                                                                          const char* format, ...) {
  if (!bench::host_log.load(std::memory_order_relaxed)) return 0;
  va_list args;
  va_start(args, format);
  const int result = __android_log_vprint(priority, tag, format, args);
  va_end(args);
  return result;
}
