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
  // Every enumerator returns inside the switch, so only a value outside the enumeration gets here.
  return "none";
}

std::optional<Kind> parse_kind(const std::string& name) {
  // Compares with kind_name, so the two cannot disagree on spelling. A new kind must join this
  // list or no plan can name it.
  for (const Kind kind : {Kind::kSim, Kind::kScpi, Kind::kCommand, Kind::kNone}) {
    if (name == kind_name(kind)) return kind;
  }
  return std::nullopt;
}

std::string choose(Settings& settings, const Choice& choice, const ChoiceNames& names) {
  // The kind that will be in force. It reaches `settings` only at the end, once every check has
  // passed.
  const Kind kind = choice.kind.value_or(settings.kind);
  // With both an address and a profile given, the fault names the address. The hint to give scpi
  // is added only when no kind was chosen.
  if (kind != Kind::kScpi && (choice.address || choice.profile)) {
    return std::string(choice.address ? names.address : names.profile) + " is for a scpi tester; " +
           (choice.kind || settings.given ? std::string("the tester here is ") + kind_name(kind)
                                          : std::string("the plan names no tester")) +
           (choice.kind ? "" : std::string(" (give ") + names.kind + names.joiner + "scpi)");
  }
  if (choice.address) {
    std::string host, why;
    int port = 0;
    if (!parse_tcp_address(*choice.address, host, port, why)) return names.address + (": " + why);
    settings.address = *choice.address;
  }
  if (choice.profile) {
    // Read into a local, so that a profile with faults leaves the plan's profile in place.
    Profile profile;
    std::vector<std::string> faults;
    if (!read_profile(*choice.profile, profile, faults)) {
      std::string text = names.profile + std::string(":");
      for (const auto& fault : faults) text += (faults.size() == 1 ? " " : "\n  ") + fault;
      return text;
    }
    settings.profile_path = *choice.profile;
    settings.profile = std::move(profile);
  }
  // Tested after the choice is laid over the plan, so either source satisfies it.
  if (kind == Kind::kScpi && settings.address.empty()) {
    return std::string("a scpi tester needs ") + names.address + names.joiner +
           "tcp:HOST:PORT or the plan's [tester] address";
  }
  if (kind == Kind::kScpi && settings.profile_path.empty()) {
    return std::string("a scpi tester needs ") + names.profile + names.joiner +
           "FILE or the plan's [tester] profile";
  }
  if (kind == Kind::kCommand && settings.program.empty()) {
    return "a command tester needs the plan's [tester] program = [\"driver\", ...]";
  }
  // Without a chosen kind the plan's stays, and `given` with it.
  if (choice.kind) {
    settings.kind = kind;
    settings.given = true;
  }
  return {};
}

std::unique_ptr<Tester> make_tester(const Settings& settings, std::function<void(double)> wait,
                                    Trace trace, StopAsked stop, std::string& error) {
  // Only the simulated tester needs `wait`, and it takes no `stop`. For kNone the result is null
  // with `error` untouched, which tells it from a simulated tester that could not be made.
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
