// The process's threads, to see when a reader thread that the library started has ended: the
// library reports neither an inquiry thread's end nor whether the test-mode monitor still runs
// (which thread it is, its entry line in the log tells).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace bthw::tool {

// Starts and joins one thread that does nothing, so that runtime helpers that start with a
// process's first thread (ThreadSanitizer's background thread) run before any comparison.
void start_runtime_threads();

// Whether any of `threads` still runs.
bool any_running(const std::vector<pid_t>& threads);

// Whether all of `threads` have gone within the limit. A thread that has just been joined can
// still be listed for a moment: the kernel wakes the joiner before it removes the task.
bool all_gone_within(const std::vector<pid_t>& threads, std::chrono::milliseconds limit);

}  // namespace bthw::tool
