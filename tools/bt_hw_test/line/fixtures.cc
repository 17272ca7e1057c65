// --fixture NAME=TRANSPORT[,tester=KIND][,tester-address=ADDRESS][,tester-profile=FILE].
#include "line/fixtures.h"

#include <algorithm>

namespace bthw::tool::line {

namespace {

// Turns the text of a --fixture option into a Fixture, and checks a list of them for clashes.
// parse_fixture() takes the name up to the first '=', cuts the tester settings off the end and
// keeps what is left as the transport. The two checks compare fixtures pair by pair, one by name
// and transport, the other by the instrument address each ends up with. Parsing gives its reason
// through `error` beside an empty result, while the checks return the reason itself, empty when
// there is no clash.
constexpr std::size_t kMaxNameBytes = 32;
constexpr const char* kTesterKeys[] = {"tester", "tester-address", "tester-profile"};

// Where the tester's settings begin: the first ",KEY=" of them; npos when there are none.
std::size_t settings_start(const std::string& rest) {
  // The settings may come in any order, so the earliest of the keys counts; npos is the largest
  // size_t, so a key that is missing never wins. Searching for whole keys leaves other commas to
  // the transport: "a,b,tester=KIND" keeps "a,b".
  std::size_t first = std::string::npos;
  for (const char* key : kTesterKeys) {
    first = std::min(first, rest.find("," + std::string(key) + "="));
  }
  return first;
}

// One KEY=VALUE of the tester's settings into `fixture`; false with the reason.
bool take_setting(const std::string& item, Fixture& fixture, std::string& error) {
  const auto equals = item.find('=');
  // Without an '=', substr(0, npos) takes the whole item as the key, so a bare "tester" is
  // reported as naming no tester and not as an unknown setting.
  const std::string key = item.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
  const std::string named = "fixture " + fixture.name + ": ";
  // Stays null for "tester", whose value must parse to a kind, where the other two are stored as
  // text.
  std::optional<std::string>* slot = nullptr;
  if (key == "tester-address") slot = &fixture.tester.address;
  if (key == "tester-profile") slot = &fixture.tester.profile;
  if (key != "tester" && slot == nullptr) {
    error = named + "'" + item +
            "' is not a tester setting; accepted: tester=KIND, tester-address=tcp:HOST:PORT, "
            "tester-profile=FILE";
    return false;
  }
  if (equals == std::string::npos || value.empty()) {
    error = named + key + "= names " +
            (key == "tester"           ? "no tester"
             : key == "tester-address" ? "no address"
                                       : "no file");
    return false;
  }
  // A repeated key is refused, so neither value silently wins.
  if ((slot != nullptr && slot->has_value()) || (slot == nullptr && fixture.tester.kind)) {
    error = named + key + "= is given twice";
    return false;
  }
  if (slot != nullptr) {
    *slot = value;
    return true;
  }
  const auto kind = tester::parse_kind(value);
  if (!kind) {
    error = named + "tester=" + value + " is not a tester; accepted: " + tester::kKindNames;
    return false;
  }
  fixture.tester.kind = kind;
  return true;
}

}  // namespace

// Option and value are separate entries, and a setting that was not given adds nothing, so a
// fixture without tester settings yields an empty list.
std::vector<std::string> Fixture::tester_options() const {
  std::vector<std::string> options;
  if (tester.kind) options.insert(options.end(), {"--tester", tester::kind_name(*tester.kind)});
  if (tester.address) options.insert(options.end(), {"--tester-address", *tester.address});
  if (tester.profile) options.insert(options.end(), {"--tester-profile", *tester.profile});
  return options;
}

std::optional<Fixture> parse_fixture(const std::string& text, std::string& error) {
  // Only the first '=' divides name from transport; later ones stay in the transport or the
  // settings.
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    error = "'" + text + "' is not a fixture; the form is " + kFixtureForm;
    return std::nullopt;
  }
  Fixture fixture;
  fixture.name = text.substr(0, equals);
  // The order of the tests matters: front() may only be called once the name is known not to be
  // empty.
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
  if (const auto start = settings_start(rest); start != std::string::npos) {
    // Each setting runs to the next comma: an address and a file hold none.
    std::string settings = rest.substr(start + 1);
    rest.erase(start);
    // The bound is <= so that a trailing comma is noticed. In "tester-profile=a," the comma is at
    // 16 and the size is 17, so the loop runs once more from 17 with an empty item, which
    // take_setting() refuses.
    for (std::size_t from = 0; from <= settings.size();) {
      const auto comma = std::min(settings.find(',', from), settings.size());
      if (!take_setting(settings.substr(from, comma - from), fixture, error)) return std::nullopt;
      from = comma + 1;
    }
  }
  // Checked after the settings are cut off, so NAME=,tester=KIND is caught as well as a plain
  // NAME=.
  if (rest.empty()) {
    error = "fixture " + fixture.name + " names no transport; the form is " + kFixtureForm;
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
    // Each pair is compared once, with j the earlier fixture, so messages name the two in the
    // order given.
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

std::string check_fixture_testers(const std::vector<Fixture>& fixtures,
                                  const tester::Settings& plan) {
  // Each fixture's instrument address, as its unit's tool will have it; "" for none.
  std::vector<std::string> addresses;
  for (const auto& fixture : fixtures) {
    // A fresh copy of the plan's settings for each fixture keeps one fixture's tester from
    // carrying over into the next.
    tester::Settings settings = plan;
    if (auto why = tester::choose(settings, fixture.tester, tester::kFixtureNames); !why.empty()) {
      return "fixture " + fixture.name + ": " + why;
    }
    // Only a kScpi tester has an address to clash over; the empty string makes the comparison
    // below skip the others.
    addresses.push_back(settings.kind == tester::Kind::kScpi ? settings.address : "");
  }
  // A tester of a fixture's own is not locked: no other fixture may reach it too.
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (addresses[i].empty() || addresses[i] != addresses[j]) continue;
      // Two fixtures that both rely on the plan's tester may share it. If one of them sets a
      // tester of its own that leads to the same address, the pair is refused.
      if (!fixtures[i].tester.any() && !fixtures[j].tester.any()) continue;
      return "fixtures " + fixtures[j].name + " and " + fixtures[i].name +
             " both reach the tester " + addresses[i] +
             ": a fixture's own tester serves it alone; to share one, give neither a tester "
             "setting";
    }
  }
  return {};
}

}  // namespace bthw::tool::line
