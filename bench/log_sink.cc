// The no-op log sink, and its switch to the host log stand-in or to the tool's log.
#include "log_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bt_hw_test/console.h"
#include "bt_hw_test/log_sink.h"
#include "host_log.h"

// The host log stand-in's formatting entry point (host/log).
extern "C" int __android_log_vprint(int priority, const char* tag, const char* format,
                                    va_list args);

namespace bench {
namespace {

std::atomic<Log> current_log{Log::kNoop};
Log current = Log::kNoop;
int saved_stderr = -1;

struct Directory {
  std::string path;
  Directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bthw_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Directory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Points stderr at the file (or back at the saved one, fd < 0), around the host log's flushes.
void point_stderr_at(int fd) {
  std::fflush(stderr);
  bthw_host_log_flush();
  bthw::tool::console::log_stderr_moved();
  if (fd >= 0) {
    if (saved_stderr < 0) saved_stderr = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  } else if (saved_stderr >= 0) {
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    saved_stderr = -1;
  }
  bthw_host_log_flush();
  bthw::tool::console::log_stderr_moved();
}

}  // namespace

const std::string& log_file() {
  static const Directory directory;
  static const std::string file = directory.path + "/monitor.log";
  return file;
}

void set_log(Log log) {
  if (log == current && !to_file(log)) return;
  current_log.store(Log::kNoop, std::memory_order_relaxed);
  if (log == Log::kNoop) {
    point_stderr_at(-1);
  } else {
    const int fd = to_file(log)
                       ? open(log_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                       : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(to_file(log) ? log_file().c_str() : "/dev/null");
      std::exit(1);
    }
    point_stderr_at(fd);
    namespace tool_log = bthw::tool::log;
    tool_log::set_view(log == Log::kToolAll       ? tool_log::View::kAll
                       : log == Log::kToolPackets ? tool_log::View::kPackets
                                                  : tool_log::View::kQuiet);
    current_log.store(log, std::memory_order_relaxed);
  }
  current = log;
}

}  // namespace bench

extern "C" __attribute__((visibility("default"))) int __android_log_print(int priority,
                                                                          const char* tag,
                                                                          const char* format, ...) {
  const bench::Log log = bench::current_log.load(std::memory_order_relaxed);
  if (log == bench::Log::kNoop) return 0;
  va_list args;
  va_start(args, format);
  const int result = log == bench::Log::kDevNull || log == bench::Log::kFile
                         ? __android_log_vprint(priority, tag, format, args)
                         : bthw::tool::log::take_formatted(priority, tag, format, args);
  va_end(args);
  return result;
}
