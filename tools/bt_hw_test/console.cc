// One lock around every write, so that a line from a library thread never cuts into a result
// or into the progress line.
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace bthw::tool::console {

namespace {

// Whole lines and progress meet in three shared variables. The public functions take the mutex
// first and then call helpers that expect it held; the helpers never lock, because std::mutex is
// not recursive. A drawn progress line sets progress_shown, and the next whole line, even one
// bound for stdout, first erases it on stderr.
std::mutex mutex;
bool progress_enabled = false;
bool progress_shown = false;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any failure but an interrupted call drops the rest of the text, and the caller is not
      // told.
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
  std::string text(line);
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
  std::string line = "\r\033[K";
  line += text;
  write_all(STDERR_FILENO, line);
  progress_shown = true;
}

void clear_progress() {
  const std::lock_guard lock(mutex);
  clear_locked();
}

}  // namespace bthw::tool::console
