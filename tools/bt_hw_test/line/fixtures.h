// The fixtures of a station: where each unit is placed, the controller it is reached through,
// and the RF tester it uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bthw::tool::line {

inline constexpr std::size_t kMostFixtures = 64;

struct Fixture {
  std::string name;       // as records and the screen name it: "A", "left"
  std::string transport;  // as --transport takes it
  // Its own tester, as --tester takes it; none: the station's, shared one fixture at a time.
  std::optional<std::string> tester;
};

// NAME=TRANSPORT or NAME=TRANSPORT,tester=TESTER. The name is letters, digits, '.', '-' and '_'
// (at most 32); the transport may hold commas of its own (serial:DEV,BAUD,flow).
std::optional<Fixture> parse_fixture(const std::string& text, std::string& error);

// Why `fixtures` cannot serve side by side (more than 64, a name given twice, one controller on
// two fixtures), or "".
std::string check_fixtures(const std::vector<Fixture>& fixtures);

}  // namespace bthw::tool::line
