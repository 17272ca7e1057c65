// The tester a plan names in its [tester] table, or --tester on the command line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tester/scpi.h"

namespace bthw::tool::tester {

enum class Kind { kSim, kScpi, kCommand, kNone };
const char* kind_name(Kind kind);
std::optional<Kind> parse_kind(const std::string& name);
inline constexpr const char* kKindNames = "\"sim\", \"scpi\", \"command\", \"none\"";

// Loss between the tester's port and the unit's antenna, in dB: one figure, or one per channel
// with the figure for the channels not listed.
struct PathLoss {
  double other = 0;
  std::map<int, double> per_channel;
  double at(std::optional<int> channel) const {
    if (channel) {
      if (auto found = per_channel.find(*channel); found != per_channel.end()) return found->second;
    }
    return other;
  }
};

struct Settings {
  Kind kind = Kind::kNone;
  bool given = false;                // by the plan's [tester] table
  std::string address;               // scpi: tcp:HOST:PORT
  std::string profile_path;          // scpi: as the plan gives it, resolved from the plan's folder
  Profile profile;                   // scpi: read and checked with the plan
  std::vector<std::string> program;  // command: the argv
  double timeout_s = 30;             // command: per request
  PathLoss path_loss;
  // --tester-lock: a station's fixtures share this tester, one at a time, through this lock file.
  std::string lock_path;
};

// A tester chosen where the plan is run, over the plan's [tester]: its kind, and a scpi
// tester's address and profile. A fixture of a station gives these as it does its own tester.
struct Choice {
  std::optional<Kind> kind;
  std::optional<std::string> address;  // tcp:HOST:PORT
  std::optional<std::string> profile;  // a file, as given
  bool any() const { return kind || address || profile; }
};

// How a fault names the settings: "--tester" and "--tester scpi" on the command line,
// "tester" and "tester=scpi" in a fixture.
struct ChoiceNames {
  const char* kind;
  const char* address;
  const char* profile;
  const char* joiner;  // between a name and its value
};
inline constexpr ChoiceNames kOptionNames = {"--tester", "--tester-address", "--tester-profile",
                                             " "};
inline constexpr ChoiceNames kFixtureNames = {"tester", "tester-address", "tester-profile", "="};

// `choice` over `settings` (the plan's), the profile read and checked; "" or what is wrong:
// an address or profile for a tester that is not scpi, a scpi tester with neither the choice's
// nor the plan's address or profile, a command tester without the plan's program.
std::string choose(Settings& settings, const Choice& choice, const ChoiceNames& names);

// LE receiver tests: the tester's packets and level at the unit unless the step gives them.
inline constexpr std::uint64_t kDefaultLePackets = 1500;
inline constexpr std::uint64_t kDefaultClassicPackets = 1000;
inline constexpr double kDefaultLevelDbm = -70;

// Null for none, or with the reason in `error` when the kind cannot be had here (sim without
// the simulator). `wait` waits seconds of the controller's time; `trace` sees the conversation.
std::unique_ptr<Tester> make_tester(const Settings& settings, std::function<void(double)> wait,
                                    Trace trace, StopAsked stop, std::string& error);

}  // namespace bthw::tool::tester
