// The options before the subcommand (--json, -v, --transport, --read-wait-ms, the libraries),
// as the subcommands that open a controller or start a station take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "controller/library.h"

namespace bthw::tool {

struct ToolOptions {
  bool json = false;
  int verbose = 0;
  std::optional<std::string> transport;       // --transport
  std::optional<std::uint32_t> read_wait_ms;  // --read-wait-ms
  LoadOptions load;
};

}  // namespace bthw::tool
