// The results dashboard: one self-contained HTML page (inline CSS, SVG and a small script,
// nothing fetched) with per plan the yield over time, the Pareto chart of failing
// (step, measurement) pairs, and per limited measurement a histogram with its limits and a
// control chart of its values in time order with mean ± 3σ.
#pragma once

#include <string>
#include <vector>

#include "results/summary.h"

namespace bthw::results {

std::string dashboard_html(const std::vector<PlanFigures>& plans, const Filter& filter,
                           const std::string& source);

}  // namespace bthw::results
