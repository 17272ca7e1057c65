// The tester of a run, made from its settings.
#include "tester/tester.h"

#include "tester/plug.h"
#include "tester/settings.h"
#include "tester/sim.h"

namespace bthw::tool::tester {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kSim:
      return "sim";
    case Kind::kScpi:
      return "scpi";
    case Kind::kCommand:
      return "command";
    case Kind::kNone:
      return "none";
  }
  return "none";
}

std::optional<Kind> parse_kind(const std::string& name) {
  for (const Kind kind : {Kind::kSim, Kind::kScpi, Kind::kCommand, Kind::kNone}) {
    if (name == kind_name(kind)) return kind;
  }
  return std::nullopt;
}

std::unique_ptr<Tester> make_tester(const Settings& settings, std::function<void(double)> wait,
                                    Trace trace, StopAsked stop, std::string& error) {
  switch (settings.kind) {
    case Kind::kSim:
      return make_sim_tester(std::move(wait), std::move(trace), error);
    case Kind::kScpi:
      return make_scpi_tester(settings.address, settings.profile, std::move(trace),
                              std::move(stop));
    case Kind::kCommand:
      return make_plug_tester(settings.program, settings.timeout_s, std::move(trace),
                              std::move(stop));
    case Kind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace bthw::tool::tester
