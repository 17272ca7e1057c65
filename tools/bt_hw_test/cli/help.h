// The help's footer: what the JSON lines hold, a line per operation from the registry, the
// settings read from the environment, the exit statuses.
#pragma once

#include <string>

namespace bthw::tool {

std::string json_fields_help();

}  // namespace bthw::tool
