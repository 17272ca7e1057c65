// The commands a plan runs before and after a step (an RF tester set to the step's channel).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "controller/waiter.h"
#include "plan/plan.h"
#include "plan/run.h"

namespace bthw::tool {

// Runs `hook` as its own process group, with stdin from /dev/null and its output copied to
// stderr line by line behind "PHASE: ", and the settings `environment` (NAME, VALUE) added to
// the tool's environment. Waits up to `timeout_s` wall-clock seconds, or until Ctrl-C, and then
// kills the group. The record says how it ended; ok is exit status 0.
HookRecord run_hook(const Hook& hook, const std::string& phase,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    double timeout_s, Waiter& waiter);

inline bool hook_ok(const HookRecord& record) {
  return record.exit_status == 0 && record.error.empty();
}

}  // namespace bthw::tool
