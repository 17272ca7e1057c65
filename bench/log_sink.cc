// The no-op log sink, and its switch to the host log stand-in or to the tool's log.
#include "log_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "host_log.h"
#include "log/console.h"
#include "log/log_sink.h"

// The host log stand-in's formatting entry point (host/log).
extern "C" int __android_log_vprint(int priority, const char* tag, const char* format,
                                    va_list args);

namespace bench {
namespace {

std::atomic<Log> current_log{Log::kNoop};
Log current = Log::kNoop;
int saved_stderr = -1;
// The tool's record log (Log::kTool*), open while one of them is set.
int record_fd = -1;
// Log::kPipe's reader, counting the lines as they come, and what it counted.
std::thread pipe_reader;
Counted count;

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

const Directory& directory() {
  static const Directory made;
  return made;
}

int open_or_exit(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return fd;
}

// The read end of a pipe drained until its writers are gone; returns the write end.
int start_pipe_reader() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  const int read_end = ends[0];
  pipe_reader = std::thread([read_end] {
    LineCounter counter;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; (n = read(read_end, buffer.data(), buffer.size())) != 0;) {
      if (n > 0) counter.feed(buffer.data(), static_cast<std::size_t>(n));
    }
    close(read_end);
    count = counter.done();
  });
  return ends[1];
}

}  // namespace

Counted last_count() { return count; }

const std::string& log_file() {
  static const std::string file = directory().path + "/monitor.log";
  return file;
}

const std::string& shown_file() {
  static const std::string file = directory().path + "/shown.log";
  return file;
}

void set_log(Log log) {
  if (log == current && !to_file(log)) return;
  current_log.store(Log::kNoop, std::memory_order_relaxed);
  namespace tool_log = bthw::tool::log;
  // The record's log of the run before is written out and closed.
  tool_log::set_file(-1);
  if (record_fd >= 0) close(record_fd);
  record_fd = -1;
  const Log before = current;
  if (log == Log::kNoop) {
    point_stderr_at(-1);
  } else if (log == Log::kDevNull || log == Log::kFile) {
    point_stderr_at(log == Log::kFile ? open_or_exit(log_file()) : open_or_exit("/dev/null"));
  } else if (log == Log::kPipe) {
    point_stderr_at(start_pipe_reader());
  } else {
    point_stderr_at(log == Log::kTool ? open_or_exit("/dev/null") : open_or_exit(shown_file()));
    record_fd = open_or_exit(log_file());
    tool_log::set_file(record_fd);
    tool_log::set_view(log == Log::kToolAll       ? tool_log::View::kAll
                       : log == Log::kToolPackets ? tool_log::View::kPackets
                                                  : tool_log::View::kQuiet);
  }
  // The pipe's write end went with stderr: its reader reaches the end of what was written.
  if (pipe_reader.joinable() && log != Log::kPipe) pipe_reader.join();
  if (to_file(before) && log == Log::kNoop) count = count_file(log_file());
  if (log != Log::kNoop) current_log.store(log, std::memory_order_relaxed);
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
  const int result =
      log == bench::Log::kDevNull || log == bench::Log::kFile || log == bench::Log::kPipe
          ? __android_log_vprint(priority, tag, format, args)
          : bthw::tool::log::take_formatted(priority, tag, format, args);
  va_end(args);
  return result;
}
