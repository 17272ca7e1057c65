// --fixture NAME=TRANSPORT[,tester=TESTER].
#include "line/fixtures.h"

namespace bthw::tool::line {

namespace {

constexpr std::size_t kMaxNameBytes = 32;
constexpr const char* kTesterKey = ",tester=";

}  // namespace

std::optional<Fixture> parse_fixture(const std::string& text, std::string& error) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    error = "'" + text + "' is not a fixture; the form is NAME=TRANSPORT[,tester=TESTER]";
    return std::nullopt;
  }
  Fixture fixture;
  fixture.name = text.substr(0, equals);
  if (fixture.name.empty() || fixture.name.size() > kMaxNameBytes ||
      fixture.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789.-_") != std::string::npos ||
      fixture.name.front() == '.') {
    error = "'" + fixture.name +
            "' is not a fixture name: 1 to 32 letters, digits, '.', '-' or '_', not starting "
            "with '.'";
    return std::nullopt;
  }
  std::string rest = text.substr(equals + 1);
  if (const auto tester = rest.rfind(kTesterKey); tester != std::string::npos) {
    fixture.tester = rest.substr(tester + std::string(kTesterKey).size());
    rest.erase(tester);
    if (fixture.tester->empty()) {
      error = "fixture " + fixture.name + ": tester= names no tester";
      return std::nullopt;
    }
  }
  if (rest.empty()) {
    error = "fixture " + fixture.name + " names no transport; the form is NAME=TRANSPORT";
    return std::nullopt;
  }
  fixture.transport = rest;
  return fixture;
}

std::string check_fixtures(const std::vector<Fixture>& fixtures) {
  if (fixtures.size() > kMostFixtures) {
    return std::to_string(fixtures.size()) + " fixtures; a station serves at most " +
           std::to_string(kMostFixtures);
  }
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (fixtures[i].name == fixtures[j].name) {
        return "fixture " + fixtures[i].name + " is named twice";
      }
      // Each simulated fixture is a controller of its own; any other transport is one device.
      const bool simulated = fixtures[i].transport.rfind("sim", 0) == 0;
      if (!simulated && fixtures[i].transport == fixtures[j].transport) {
        return "fixtures " + fixtures[j].name + " and " + fixtures[i].name + " both name " +
               fixtures[i].transport + ": one controller serves one fixture";
      }
    }
  }
  return {};
}

}  // namespace bthw::tool::line
