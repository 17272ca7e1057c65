// The station subcommand's own options.
#pragma once

#include <CLI/CLI.hpp>

#include "line/station.h"

namespace bthw::tool::line {

// --fixture (repeatable), --records, --operator, --station on `station`, into `settings`.
void add_station_options(CLI::App* station, StationSettings& settings);

}  // namespace bthw::tool::line
