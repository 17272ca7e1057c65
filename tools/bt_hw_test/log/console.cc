// One lock around every write, so that a line from a library thread never cuts into a result
// or into the progress line.
#include "log/console.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "line_output.h"
#include "record/visible.h"

namespace bthw::tool::console {

constinit pthread_mutex_t log_lines_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

std::mutex mutex;
bool progress_enabled = false;
bool progress_shown = false;

constinit lines::Output log_lines{log_lines_lock};
std::once_flag log_lines_opened;
// Set once log_lines is open: the line path reads it alone, where std::call_once would set
// thread-local state and call pthread_once for every line.
std::atomic<bool> log_lines_ready{false};

lines::Output& opened_log_lines() {
  if (!log_lines_ready.load(std::memory_order_acquire)) {
    std::call_once(log_lines_opened, [] {
      log_lines.open(STDERR_FILENO);
      log_lines_ready.store(true, std::memory_order_release);
    });
  }
  return log_lines;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void clear_locked() {
  if (!progress_shown) return;
  write_all(STDERR_FILENO, "\r\033[K");
  progress_shown = false;
}

void line_locked(int fd, std::string_view line) {
  clear_locked();
  log_lines.flush();
  // Never a raw control byte on the terminal: a serial's or a plan's ESC is shown, not obeyed.
  std::string text = record::visible(line);
  text += '\n';
  write_all(fd, text);
}

}  // namespace

void enable_progress(bool enabled) {
  const std::lock_guard lock(mutex);
  progress_enabled = enabled;
}

void out(std::string_view line) {
  const std::lock_guard lock(mutex);
  line_locked(STDOUT_FILENO, line);
}

void err(std::string_view line) {
  const std::lock_guard lock(mutex);
  line_locked(STDERR_FILENO, line);
}

void progress(std::string_view text) {
  const std::lock_guard lock(mutex);
  if (!progress_enabled) return;
  log_lines.flush();
  std::string line = "\r\033[K";
  line += text;
  write_all(STDERR_FILENO, line);
  progress_shown = true;
}

void clear_progress() {
  const std::lock_guard lock(mutex);
  clear_locked();
}

void log_line(const char* line, std::size_t length, lines::Output* also) {
  if (also != nullptr) {
    lines::Output::put_both(*also, opened_log_lines(), line, length);
  } else {
    opened_log_lines().put(line, length);
  }
}

void log_stderr_moved() { opened_log_lines().open(STDERR_FILENO); }

}  // namespace bthw::tool::console
