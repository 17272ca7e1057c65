// The fixtures of a station: where each unit is placed, the controller it is reached through,
// and the RF tester it uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tester/settings.h"

namespace bthw::tool::line {

inline constexpr std::size_t kMostFixtures = 64;

struct Fixture {
  std::string name;       // as records and the screen name it: "A", "left"
  std::string transport;  // as --transport takes it
  // Its own tester, as --tester, --tester-address and --tester-profile take it; none of them:
  // the station's, shared one fixture at a time.
  tester::Choice tester{};
  // The options that give its unit's tool its own tester.
  std::vector<std::string> tester_options() const;
};

inline constexpr const char* kFixtureForm =
    "NAME=TRANSPORT[,tester=KIND][,tester-address=tcp:HOST:PORT][,tester-profile=FILE]";

// kFixtureForm. The name is letters, digits, '.', '-' and '_' (at most 32); the transport may
// hold commas of its own (serial:DEV,BAUD,flow); the tester's settings follow it, each once.
std::optional<Fixture> parse_fixture(const std::string& text, std::string& error);

// Why `fixtures` cannot serve side by side (more than 64, a name given twice, one controller on
// two fixtures), or "".
std::string check_fixtures(const std::vector<Fixture>& fixtures);

// Why a fixture's own tester cannot be had with the plan's [tester] (`plan`) under it, as the
// unit's tool would refuse it, or is an instrument another fixture reaches too; naming the
// fixtures, or "".
std::string check_fixture_testers(const std::vector<Fixture>& fixtures,
                                  const tester::Settings& plan);

}  // namespace bthw::tool::line
