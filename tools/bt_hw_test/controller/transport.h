// How the tool reaches the controller, resolved once (the command line over the plan's [station]
// over the environment) and handed on as a value. The vendor transport reads its settings from
// the environment, so the tool writes them there for it; the tool itself never reads them back.
#pragma once

#include <cstdlib>
#include <string>

namespace bthw::tool {

struct TransportSetting {
  std::string text = "sim";           // as given, or "sim" by default
  std::string from = "default";       // "--transport", "the plan's [station] transport",
                                      // "BTHW_TRANSPORT" or "default"
  bool host = true;                   // the host transport is the one loaded: its schemes apply
  std::string read_wait_ms = "1000";  // the read wait as the transport reads it
  double time_scale = 1.0;  // real seconds per second of the simulated controller's; 1 otherwise

  // The embedded simulated controller: its report values have known meanings.
  bool simulated() const { return host && text.rfind("sim", 0) == 0; }
  // The read wait in seconds (1 when its text is no number above 0), for a period that must
  // outlast a blocked read or two.
  double read_wait_seconds() const {
    char* end = nullptr;
    const double ms = std::strtod(read_wait_ms.c_str(), &end);
    return !read_wait_ms.empty() && *end == '\0' && ms > 0 ? ms / 1000 : 1.0;
  }
};

}  // namespace bthw::tool
