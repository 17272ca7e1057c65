// The simulated controller's named scenarios: who answers an inquiry, and what a scenario's
// controller lacks, loses or refuses.
#pragma once

#include <span>
#include <string_view>

#include "sim_controller.h"

namespace bthw::sim {

// Every scenario; the first is the default.
std::span<const Scenario> scenarios();
// The scenario of that name, or null.
const Scenario* find_scenario(std::string_view name);

}  // namespace bthw::sim
