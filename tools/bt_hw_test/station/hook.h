// The commands a plan runs before and after a step (an RF tester set to the step's channel).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "controller/waiter.h"
#include "plan/plan.h"
#include "record/record.h"

namespace bthw::tool {

// A hook's output line is cut at this length.
inline constexpr std::size_t kHookLineBytes = 4096;

// Runs `hook` as its own process group, with stdin from /dev/null and its output copied to
// stderr line by line behind "PHASE: ", and the settings `environment` (NAME, VALUE) added to
// the tool's environment. Waits up to `timeout_s` wall-clock seconds, or until Ctrl-C, and then
// kills the group; when the hook ends first, the group is killed then, so that nothing it
// started in the background outlives it. The record says how it ended (and whether a process
// of the hook's left the group with its output open); ok is exit status 0.
record::Hook run_hook(const Hook& hook, const std::string& phase,
                      const std::vector<std::pair<std::string, std::string>>& environment,
                      double timeout_s, Waiter& waiter);

inline bool hook_ok(const record::Hook& record) {
  return record.exit_status == 0 && record.error.empty();
}

}  // namespace bthw::tool
