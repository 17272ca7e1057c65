// The plan reader given arbitrary text: every input is read and checked whole, refused with
// its faults or accepted, and an accepted plan expanded into its steps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plan/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bthw::tool::Plan plan;
  std::vector<std::string> errors;
  const bool read = bthw::tool::parse_plan(text, "fuzz.toml", plan, errors);
  // A refusal says why; an accepted plan runs at least one step and at most the bound.
  if (read != errors.empty()) __builtin_trap();
  if (read) {
    const auto steps = bthw::tool::expand(plan);
    if (steps.empty() || steps.size() > bthw::tool::kMaxPlannedSteps) __builtin_trap();
  }
  return 0;
}
