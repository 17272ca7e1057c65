// The terminal as several threads share it: result lines on stdout, notes on stderr and one
// progress line on stderr that is cleared before any other line is printed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string_view>

namespace bthw::lines {
class Output;
}

namespace bthw::tool::console {

// Progress is drawn only when enabled (stderr on a terminal, nothing else printing to it).
void enable_progress(bool enabled);

// Whole lines; a final line feed is added.
void out(std::string_view line);
void err(std::string_view line);
// One line of progress that the next replaces; nothing unless enabled.
void progress(std::string_view text);
void clear_progress();

// A line of the library's log shown on stderr, with its line feed. Where
// stderr is not a terminal these go out in batches (bthw::lines::Output), so that a flood of
// them never waits for a write per line; every other line above first waits until they are out.
// With `also`, the line is put there first, under one lock where that output was made with
// log_lines_lock.
void log_line(const char* line, std::size_t length, lines::Output* also = nullptr);
// The lock of the batched output of log lines, for an output that takes the same lines.
extern pthread_mutex_t log_lines_lock;
// Writes out the log lines waiting and looks at stderr afresh (terminal or not): for stderr
// pointed elsewhere with dup2, before and after.
void log_stderr_moved();

}  // namespace bthw::tool::console
