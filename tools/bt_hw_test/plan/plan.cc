// Plan files through toml++ (header-only here), checked key by key against the ops' arguments
// and measurements.
#define TOML_HEADER_ONLY 1
// Like the define above, this must come before toml.h is included to have effect. Plans are only
// read here; values shown in messages go through the JSON helpers or text().
#define TOML_ENABLE_FORMATTERS 0
#include "plan/plan.h"

#include <fnmatch.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "controller/operations.h"
#include "plan/numbers.h"
#include "plan/text_bounds.h"
#include "record/files.h"
#include "settings.h"

namespace bthw::tool {

namespace {

// Longest duration accepted, in seconds, as on the command line.
constexpr double kMaxSeconds = 1e6;
constexpr std::int64_t kMaxRepeat = 10000;
// One hour. These bounds also make the later casts from 64-bit TOML integers to int lossless.
constexpr std::int64_t kMaxReadWaitMs = 3'600'000;
constexpr std::int64_t kMaxRetests = 100;
// LE RF channels: 0 to 39, 2402 to 2480 MHz.
constexpr std::int64_t kLastLeChannel = 39;

// [station] results: a results database, sqlite:PATH or a postgresql:// URI.
bool results_form(const std::string& url) {
  // "sqlite:" is seven characters, so something must follow it: "sqlite:" alone is refused and
  // "sqlite:a.db" passes. rfind at position 0 tests the prefix only.
  if (url.rfind("sqlite:", 0) == 0) return url.size() > 7;
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// A URI's user:PASSWORD@ before the host, or a password=... among its parameters.
bool holds_password(const std::string& url) {
  // Looked for anywhere in the text, before the URI is split, so it also catches parameters whose
  // names merely end in "password".
  if (url.find("password=") != std::string::npos) return true;
  const auto start = url.find("://");
  if (start == std::string::npos) return false;
  // The authority ends at the first '/', '?' or '#', so an '@' or ':' in the path or the
  // parameters is not taken for user information.
  const auto end = url.find_first_of("/?#", start + 3);
  const auto authority = url.substr(start + 3, end == std::string::npos ? end : end - start - 3);
  // The last '@' splits user from host. "bob:pw@host" has a colon before it and holds a password;
  // in "bob@host:5432" the colon comes after it and is only the port.
  const auto at = authority.rfind('@');
  return at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
}

using Kind = ArgumentKind;

// Each name carries its article because callers put it straight after "must be a string, not ".
const char* type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    default:
      return "a date or time";
  }
}

// Collects faults with their places.
class Checker {
 public:
  // `errors` is held by reference and filled only when the Checker is destroyed. Until then a
  // caller that wants to know whether something went wrong has to ask ok().
  Checker(std::string path, std::vector<std::string>& errors)
      : path_(std::move(path)), errors_(errors) {}
  // The faults go out in the order of their places in the file.
  ~Checker() {
    // Sections are checked in an order of their own, the tester before the name for instance, so
    // the faults need sorting. The sort is stable: faults at one place stay in the order they were
    // found.
    std::stable_sort(faults_.begin(), faults_.end(), [](const Fault& a, const Fault& b) {
      return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    for (const auto& fault : faults_) {
      errors_.push_back(text("%s:%u:%u: ", path_.c_str(), fault.line, fault.column) + fault.what);
    }
  }

  void fault(const toml::source_region& where, const std::string& what) {
    faults_.push_back({where.begin.line, where.begin.column, what});
  }
  void fault(const TextFault& text) { faults_.push_back({text.line, text.column, text.what}); }
  void fault(const toml::node& node, const std::string& what) { fault(node.source(), what); }
  void fault(toml::source_index line, toml::source_index column, const std::string& what) {
    faults_.push_back({line, column, what});
  }
  // Looks at this Checker's own faults, not at `errors`, which may already hold messages of an
  // earlier reader.
  bool ok() const { return faults_.empty(); }

  // Every key of `table` must be in `accepted`.
  void known_keys(const toml::table& table, const std::vector<std::string>& accepted,
                  const std::string& where) {
    // The loop goes on after an unknown key, so one pass names them all. Each fault points at the
    // key itself, not at its value.
    for (auto&& [key, node] : table) {
      if (std::find(accepted.begin(), accepted.end(), key.str()) != accepted.end()) continue;
      std::string list;
      for (const auto& name : accepted) list += (list.empty() ? "" : ", ") + name;
      std::string what = "unknown key \"";
      what += key.str();
      what += "\" in ";
      what += where;
      what += "; accepted: ";
      what += list;
      fault(key.source(), what);
    }
  }

  // Like number() and integer() below, it records the fault itself before returning nullopt, so a
  // caller only has to skip the value or take a default.
  std::optional<std::string> string(const toml::node& node, const std::string& key) {
    if (const auto* value = node.as_string()) return value->get();
    fault(node, key + " must be a string, not " + type_name(node));
    return std::nullopt;
  }

  // A number of either TOML type.
  std::optional<double> number(const toml::node& node, const std::string& key) {
    // Lets `max = 1` and `max = 1.0` mean the same.
    if (const auto* value = node.as_integer()) return static_cast<double>(value->get());
    if (const auto* value = node.as_floating_point()) {
      // TOML has literals for inf and nan. A NaN would slip through the callers' range checks,
      // since each comparison with it is false.
      if (std::isfinite(value->get())) return value->get();
      fault(node, key + " must be a finite number");
      return std::nullopt;
    }
    fault(node, key + " must be a number, not " + type_name(node));
    return std::nullopt;
  }

  // Both bounds are inclusive. `repeat = 0` gives "repeat = 0 does not fit; accepted: 1 to 10000
  // (0x2710)".
  std::optional<std::int64_t> integer(const toml::node& node, const std::string& key,
                                      std::int64_t low, std::int64_t high) {
    // A float is not converted, even a whole one: 3.0 is refused where 3 is accepted.
    const auto* value = node.as_integer();
    if (value == nullptr) {
      fault(node, key + " must be an integer, not " + type_name(node) +
                      text("; accepted: %lld to %lld", static_cast<long long>(low),
                           static_cast<long long>(high)));
      return std::nullopt;
    }
    if (value->get() < low || value->get() > high) {
      fault(node, key + text(" = %lld does not fit; accepted: %lld to %lld (0x%llX)",
                             static_cast<long long>(value->get()), static_cast<long long>(low),
                             static_cast<long long>(high), static_cast<unsigned long long>(high)));
      return std::nullopt;
    }
    return value->get();
  }

 private:
  struct Fault {
    toml::source_index line;
    toml::source_index column;
    std::string what;
  };
  std::string path_;
  std::vector<std::string>& errors_;
  std::vector<Fault> faults_;
};

constexpr const char* kPhysAccepted = "; accepted: \"1m\", \"2m\", \"coded\", \"coded-s2\"";

// Turns one TOML value into the JSON value kept in the step's arguments, checked as the argument's
// kind asks. On nullopt the fault is already recorded and the argument stays unset.
std::optional<Json> read_argument(Checker& check, const ArgumentSpec& shape,
                                  const toml::node& node) {
  const std::string key = shape.name;
  switch (shape.kind) {
    case Kind::kUnsigned:
    case Kind::kCount: {
      // A count starts at 1 and a plain unsigned field at 0, so the value is never negative when
      // it is cast to unsigned below.
      const auto value = check.integer(node, key, shape.kind == Kind::kCount ? 1 : 0,
                                       static_cast<std::int64_t>(shape.max));
      if (!value) return std::nullopt;
      return Json(static_cast<std::uint64_t>(*value));
    }
    case Kind::kModulation: {
      // The words of --modulation, or the field's value itself.
      if (node.is_integer())
        return read_argument(check, {.name = shape.name, .kind = Kind::kUnsigned, .max = 1}, node);
      // An integer was sent back through the unsigned case with max 1, so only 0 and 1 get
      // through. The words become the same numbers, "standard" 0 and "stable" 1, and a step's
      // arguments look alike whichever form the plan uses.
      const auto* word = node.as_string();
      if (word != nullptr && (word->get() == "standard" || word->get() == "stable")) {
        return Json(static_cast<std::uint64_t>(word->get() == "stable" ? 1 : 0));
      }
      check.fault(node,
                  key +
                      (word != nullptr ? " = \"" + word->get() + "\""
                                       : " must be a word, not " + std::string(type_name(node))) +
                      "; accepted: \"standard\", \"stable\" (or 0, 1)");
      return std::nullopt;
    }
    case Kind::kPhy: {
      const auto value = check.string(node, key);
      if (!value) return std::nullopt;
      // Parsed only to check it. The argument keeps the word, which longest_window() and expand()
      // read back as a string.
      if (!parse_le_phy(*value)) {
        check.fault(node, key + " = \"" + *value + "\"" + kPhysAccepted);
        return std::nullopt;
      }
      return Json(*value);
    }
    case Kind::kLevel: {
      const auto value = check.number(node, key);
      if (!value) return std::nullopt;
      if (*value < -200 || *value > 50) {
        check.fault(node, key + text(" = %g is out of range; accepted: -200 to 50 dBm", *value));
        return std::nullopt;
      }
      return Json(*value);
    }
    case Kind::kSeconds:
    case Kind::kPositiveSeconds:
    case Kind::kWindow:
    case Kind::kRate: {
      const auto value = check.number(node, key);
      if (!value) return std::nullopt;
      // The window's bounds follow the step's PHYs and length; the step checks them.
      const double max = kMaxSeconds;
      // Only kSeconds may be 0; the positive durations, the window and the rate must be above it.
      const bool positive = shape.kind != Kind::kSeconds;
      if ((positive ? *value <= 0 : *value < 0) || *value > max) {
        check.fault(node, key + text(" = %g is out of range; accepted: %s %g", *value,
                                     positive ? "above 0 up to" : "0 to", max));
        return std::nullopt;
      }
      return Json(*value);
    }
  }
  // Each kind listed above returns inside the switch; this line serves a value that matches none
  // of them.
  return std::nullopt;
}

// A sweep runs each value once: the first value of `list` given again is a fault at its place.
bool listed_once(Checker& check, const toml::array& list, const std::vector<Json>& values,
                 const std::string& what) {
  // Compares each value with those before it. For [0, 19, 0], index 1 finds no equal and index 2
  // finds the first 0, so the fault goes to list[2]. This needs `values` and `list` to match index
  // for index, so callers must not come here after skipping a bad item.
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values[i]) ==
        values.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    check.fault(list[i], what + " " + record::json_text(values[i]) +
                             " is listed twice; accepted: each once");
    return false;
  }
  return true;
}

// phys = ["1m", "2m", "coded"]: one step per PHY.
std::optional<std::vector<Json>> phy_list(Checker& check, const toml::node& node) {
  // An empty array is refused, since a sweep over no values would expand to no steps at all.
  const auto* list = node.as_array();
  if (list == nullptr || list->empty()) {
    check.fault(node, std::string("phys must be a non-empty array of PHY names") + kPhysAccepted);
    return std::nullopt;
  }
  std::vector<Json> values;
  for (const auto& item : *list) {
    const auto value = check.string(item, "a PHY");
    // Stops at the first bad name, which also keeps the values in line with the array for
    // listed_once().
    if (!value) return std::nullopt;
    if (!parse_le_phy(*value)) {
      check.fault(item, "\"" + *value + "\" is not a PHY" + kPhysAccepted);
      return std::nullopt;
    }
    values.emplace_back(*value);
  }
  if (!listed_once(check, *list, values, "phy")) return std::nullopt;
  return values;
}

// The longest counting window that every PHY of a receiver step allows at its tester's length.
double longest_window(const PlanStep& step) {
  // A step without a PHY counts as "1m". A single `phy` replaces that, and a PHY sweep replaces
  // both. The arguments and the sweeps must therefore be filled in before this is called.
  std::vector<std::string> phys = {"1m"};
  if (step.arguments.contains("phy")) phys = {step.arguments["phy"].get<std::string>()};
  for (const auto& sweep : step.sweeps) {
    if (sweep.key != "phy") continue;
    phys.clear();
    for (const auto& value : sweep.values) phys.push_back(value.get<std::string>());
  }
  // The length comes from the step's arguments, defaults included, or is the first-generation
  // length when the operation has no such argument.
  const auto length = static_cast<std::uint8_t>(
      step.arguments.value("length", static_cast<unsigned>(kLeFirstGenerationLength)));
  double longest = kMaxSeconds;
  for (const auto& name : phys) {
    const auto phy = parse_le_phy(name).value_or(LePhy::k1M);
    // One window serves each PHY of the sweep, so the smallest of their limits decides. The names
    // were checked when they were read, so the 1M fallback only satisfies the optional.
    longest = std::min(longest, le_longest_window_seconds(le_packet_interval_us(phy, length)));
  }
  return longest;
}

std::optional<std::vector<Json>> channel_list(Checker& check, const toml::node& node) {
  std::vector<Json> values;
  if (const auto* list = node.as_array()) {
    if (list->empty()) {
      check.fault(node,
                  "channels is empty; accepted: an array of channels 0 to 39 or a range "
                  "such as \"0-39\"");
      return std::nullopt;
    }
    // Unlike phy_list(), this goes through the whole array and reports each bad channel in one
    // pass. With an item missing, values and array no longer line up, so the duplicate check is
    // skipped.
    bool good = true;
    for (const auto& item : *list) {
      const auto value = check.integer(item, "a channel", 0, kLastLeChannel);
      if (value) {
        values.emplace_back(static_cast<std::uint64_t>(*value));
      } else {
        good = false;
      }
    }
    if (!good || !listed_once(check, *list, values, "channel")) return std::nullopt;
    return values;
  }
  if (const auto* range = node.as_string()) {
    std::string error;
    // parse_channels() refuses repeated channels itself, so this form does not need listed_once().
    const auto channels = parse_channels(range->get(), error);
    if (!channels) {
      check.fault(node, "channels = \"" + range->get() + "\": " + error);
      return std::nullopt;
    }
    for (const auto channel : *channels) values.emplace_back(channel);
    return values;
  }
  check.fault(node, std::string("channels must be an array or a range string, not ") +
                        type_name(node) + "; accepted: [0, 19, 39] or \"0-39\"");
  return std::nullopt;
}

// Reads one hook command. `argv` is the command as a list of words; `text` is the same command as
// one line.
std::optional<Hook> hook(Checker& check, const toml::node& node, const std::string& key,
                         bool shell) {
  Hook result;
  result.shell = shell;
  if (const auto* text = node.as_string()) {
    result.text = text->get();
    // A string is split at blanks and quotes mean nothing: "relay on 3" becomes three words. An
    // argument that contains a blank needs the array form, or shell = true.
    std::istringstream words(result.text);
    for (std::string word; words >> word;) result.argv.push_back(word);
  } else if (const auto* list = node.as_array()) {
    // The shell takes one command line. Joining an array into one would lose the borders between
    // its words.
    if (shell) {
      check.fault(node, key + " must be a string when shell = true");
      return std::nullopt;
    }
    for (const auto& item : *list) {
      const auto word = check.string(item, "each word of " + key);
      if (!word) return std::nullopt;
      result.argv.push_back(*word);
      result.text += (result.text.empty() ? "" : " ") + *word;
    }
  } else {
    check.fault(node, key + " must be a string or an array of strings, not " + type_name(node));
    return std::nullopt;
  }
  // Catches "", a string of blanks and an empty array. It has to come before the shell form
  // replaces argv, which is never empty afterwards.
  if (result.argv.empty()) {
    check.fault(node, key + " names no command");
    return std::nullopt;
  }
  // The shell gets the text as written, not the split words, so quotes, pipes and variables reach
  // it intact.
  if (shell) result.argv = {"/bin/sh", "-c", result.text};
  return result;
}

// One measurement's limits: a table of min, max, marginal_min, marginal_max, equals, label,
// unit.
std::optional<Limits> limits(Checker& check, const toml::node& node, const std::string& name,
                             const std::vector<std::string>& row_keys = {}) {
  // Used both for [step.limits] entries and for [[limits]] rows. A row passes its own extra keys
  // in `row_keys`, and its `name` may be empty when the row lacks a measurement.
  const auto* table = node.as_table();
  if (table == nullptr) {
    check.fault(node, "limits." + name + " must be a table such as { max = 0.308 }, not " +
                          type_name(node));
    return std::nullopt;
  }
  std::vector<std::string> accepted = row_keys;
  accepted.insert(accepted.end(),
                  {"min", "max", "marginal_min", "marginal_max", "equals", "label", "unit"});
  check.known_keys(*table, accepted, row_keys.empty() ? "limits." + name : "[[limits]]");
  Limits result;
  // A value that is not a finite number leaves the bound empty with its fault recorded, so the
  // comparisons below simply skip it.
  const auto bound = [&](const char* key, std::optional<double>& target) {
    if (const auto* value = table->get(key)) target = check.number(*value, key);
  };
  bound("min", result.min);
  bound("max", result.max);
  bound("marginal_min", result.marginal_min);
  bound("marginal_max", result.marginal_max);
  bound("equals", result.equals);
  if (const auto* value = table->get("label"))
    result.label = check.string(*value, "label").value_or("");
  if (const auto* value = table->get("unit"))
    result.unit = check.string(*value, "unit").value_or("");
  const auto impossible = [&](const std::string& why) {
    check.fault(node, "limits." + name + ": " + why);
  };
  // These checks are independent, so a table can collect several faults, and the limits are still
  // returned; the recorded faults are what refuse the file. Equal bounds are fine: min = max
  // accepts exactly one value.
  if (result.min && result.max && *result.min > *result.max) {
    impossible(text("min %g is above max %g", *result.min, *result.max));
  }
  if (result.marginal_min && result.marginal_max && *result.marginal_min > *result.marginal_max) {
    impossible(text("marginal_min %g is above marginal_max %g", *result.marginal_min,
                    *result.marginal_max));
  }
  // The band lies between the limit and the marginal bound: min = 1 with marginal_min = 2 makes
  // values from 1 up to just below 2 marginal. Were marginal_min below min, judge() would fail
  // those values before it came to the band.
  if (result.marginal_min && result.min && *result.marginal_min < *result.min) {
    impossible(text("marginal_min %g is below min %g: the marginal band lies inside the limits",
                    *result.marginal_min, *result.min));
  }
  if (result.marginal_max && result.max && *result.marginal_max > *result.max) {
    impossible(text("marginal_max %g is above max %g: the marginal band lies inside the limits",
                    *result.marginal_max, *result.max));
  }
  if (result.equals && (result.min || result.max || result.marginal_min || result.marginal_max)) {
    impossible("equals stands alone, without min, max or a marginal band");
  }
  // A table with only a label or a unit ends here, and so does one whose single bound was not a
  // number.
  if (!result.any()) {
    impossible("no limit given; accepted: min, max, marginal_min, marginal_max, equals");
  }
  return result;
}

bool valid_address(const std::string& address) {
  // Six pairs of hex digits and five colons make 17 characters. Positions 2, 5, 8, 11 and 14,
  // where i % 3 is 2, must be colons and the others hex digits.
  if (address.size() != 17) return false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Addresses are put in lower case both when the plan is read and when a result is measured, so
// "AA:BB" and "aa:bb" compare equal. The casts matter because tolower is undefined for a negative
// char.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The arguments of `op` that tell what the tester sent.
std::vector<std::string> sent_arguments(const std::string& op) {
  // An unknown op gives an empty list.
  std::vector<std::string> names;
  if (const Operation* row = find_operation(op)) {
    for (const auto& argument : row->arguments) {
      if (argument.tells_sent) names.emplace_back(argument.name);
    }
  }
  return names;
}

// "[tester]", then the arguments of `op` that tell what the tester sent.
std::vector<std::string> ways_to_tell_sent(const std::string& op) {
  std::vector<std::string> ways = {"[tester]"};
  for (auto& name : sent_arguments(op)) ways.push_back(std::move(name));
  return ways;
}

// Whether one of `arguments` tells what the tester sent to `step`.
bool tells_sent(const PlanStep& step, const Json& arguments) {
  // `arguments` is passed apart from the step because each planned step of a sweep has its own
  // set.
  const auto names = sent_arguments(step.op);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return arguments.contains(name); });
}

// A step's arguments, defaults filled in, and its channel and PHY sweeps.
void read_arguments(Checker& check, const toml::table& table, const Operation& op,
                    const std::string& where, PlanStep& step) {
  // A default is used only when the key is absent. A value that was refused leaves the argument
  // unset rather than silently replaced by the default.
  for (const auto& argument : op.arguments) {
    if (const auto* node = table.get(argument.name)) {
      if (auto value = read_argument(check, argument, *node)) {
        step.arguments[argument.name] = *value;
      }
    } else if (argument.default_value) {
      step.arguments[argument.name] = default_json(argument);
    }
  }
  // A single value or a list to sweep: `key` or `list_key`, not both; the list is a sweep.
  const auto swept = [&](const char* key, const char* list_key, const auto& read_list) {
    // Returns whether either key was written, even when its value was refused, so that a faulty
    // channel list does not also draw the "needs channel" fault.
    const auto* one = table.get(key);
    const auto* list = table.get(list_key);
    if (one != nullptr && list != nullptr) {
      check.fault(*list, std::string(key) + " and " + list_key + " together; give one of them");
    } else if (list != nullptr) {
      if (auto values = read_list(check, *list)) step.sweeps.push_back({key, *values});
    }
    return one != nullptr || list != nullptr;
  };
  // Channels are pushed before PHYs, and expand() nests the sweeps in that order: channels 0 and 1
  // with 1m and 2m run as 0 1m, 0 2m, 1 1m, 1 2m.
  if (op.swept_channel) {
    if (!swept("channel", "channels", channel_list)) {
      check.fault(table.source(),
                  where + " (op " + step.op + ") needs channel = N or channels = [..] / \"A-B\"");
    }
    // The result is ignored because a PHY, unlike a channel, may be left out.
    swept("phy", "phys", phy_list);
  }
  for (const auto& argument : op.arguments) {
    // Done after the sweeps are read, because the longest window depends on their PHYs. Only a
    // window written in the plan and read without a fault is checked; a default is passed over.
    const auto* window = table.get(argument.name);
    if (argument.kind != Kind::kWindow || window == nullptr ||
        !step.arguments.contains(argument.name)) {
      continue;
    }
    const double longest = longest_window(step);
    const double value = step.arguments[argument.name].get<double>();
    if (value < kLeShortestWindowSeconds || value > longest) {
      check.fault(*window, text("%s = %g is out of range; accepted: %g to %g s", argument.name,
                                value, kLeShortestWindowSeconds, longest));
    }
  }
  // An argument that stands in for another: not both.
  for (const auto& argument : op.arguments) {
    if (argument.excludes == nullptr) continue;
    const auto* node = table.get(argument.name);
    if (node != nullptr && table.get(argument.excludes) != nullptr) {
      check.fault(*node,
                  std::string(argument.excludes) + " and " + argument.name + " together; give one");
    }
  }
}

// The commands run before and after a step, and their time limit.
void read_hooks(Checker& check, const toml::table& table, PlanStep& step) {
  // Read before the hooks, since it decides how both are parsed. It covers `before` and `after`
  // alike; one step cannot mix the two forms.
  bool shell = false;
  if (const auto* node = table.get("shell")) {
    if (const auto* value = node->as_boolean()) {
      shell = value->get();
    } else {
      check.fault(*node, std::string("shell must be true or false, not ") + type_name(*node));
    }
  }
  if (const auto* node = table.get("before")) step.before = hook(check, *node, "before", shell);
  if (const auto* node = table.get("after")) step.after = hook(check, *node, "after", shell);
  if (const auto* node = table.get("hook_timeout_s")) {
    const auto value = check.number(*node, "hook_timeout_s");
    if (value && (*value <= 0 || *value > kMaxSeconds)) {
      check.fault(*node, text("hook_timeout_s = %g is out of range; accepted: above 0 up to %g",
                              *value, kMaxSeconds));
    } else if (value) {
      step.hook_timeout_s = *value;
    }
  }
}

// limits.require_address: an address or a list of them, each to be found.
void read_required_addresses(Checker& check, const toml::node& value, PlanStep& step) {
  // A single value is handled as a list of one. Each bad item gets its own fault and the good ones
  // are still kept; an empty array asks for nothing.
  std::vector<const toml::node*> items;
  if (const auto* list = value.as_array()) {
    for (const auto& item : *list) items.push_back(&item);
  } else {
    items.push_back(&value);
  }
  for (const auto* item : items) {
    const auto address = check.string(*item, "require_address");
    if (!address) continue;
    if (!valid_address(*address)) {
      check.fault(*item, "require_address = \"" + *address +
                             "\"; accepted: an address such as \"00:11:22:33:44:55\"");
      continue;
    }
    step.required_addresses.push_back(lower(*address));
  }
}

// The limits of one measurement the step's operation gives, in the unit it is measured in.
void read_measurement_limits(Checker& check, const toml::node& value,
                             const MeasurementSpec& measurement, PlanStep& step) {
  const std::string name = measurement.name;
  auto parsed = limits(check, value, name);
  if (!parsed) return;
  // The station's unit of what it measures is the one every view shows.
  const std::string known = measurement.unit;
  // The bounds are compared with the measured figure as it is, so a new unit would change the
  // wording and not the judgement: max = 30.8 meant as percent would be held against a fraction
  // such as 0.308. A measurement without a unit of its own accepts any.
  if (!known.empty() && !parsed->unit.empty() && parsed->unit != known) {
    const auto* unit = value.as_table() != nullptr ? value.as_table()->get("unit") : nullptr;
    std::string why = "limits." + name;
    why += ": unit = \"" + parsed->unit + "\" cannot relabel " + name;
    why += ", which the station measures in " + known;
    if (known == "fraction") why += " (shown as a percentage)";
    why += "; accepted: unit = \"" + known + "\" or no unit";
    // Points at the unit itself when it can be found, otherwise at the whole limits value.
    check.fault(unit != nullptr ? *unit : value, why);
    return;
  }
  step.limits.emplace_back(name, *parsed);
}

// [step.limits]: a measurement's limits by its name; the addresses an operation that finds them
// must find.
void read_limits(Checker& check, const toml::node& node, const Operation& op, bool knows_expected,
                 PlanStep& step) {
  const auto* limits_table = node.as_table();
  if (limits_table == nullptr) {
    check.fault(node, std::string("limits must be a table, not ") + type_name(node));
    return;
  }
  // The accepted names are gathered once, ahead of the loop, for the message on an unknown
  // measurement.
  std::string names;
  for (const auto& measurement : op.measurements) {
    names += (names.empty() ? "" : ", ") + std::string(measurement.name);
  }
  if (op.finds_addresses) names += ", require_address";
  if (names.empty()) names = "none: " + step.op + " measures nothing";
  for (auto&& [key, value] : *limits_table) {
    const std::string name(key.str());
    // Handled before the lookup because it is not a measurement. For an operation that finds no
    // addresses, the key falls through and is reported as unknown.
    if (op.finds_addresses && name == "require_address") {
      read_required_addresses(check, value, step);
      continue;
    }
    const auto measurement =
        std::find_if(op.measurements.begin(), op.measurements.end(),
                     [&name](const MeasurementSpec& m) { return name == m.name; });
    if (measurement == op.measurements.end()) {
      std::string fault = "unknown measurement \"" + name + "\" of ";
      fault += step.op;
      fault += "; accepted: ";
      fault += names;
      check.fault(key.source(), fault);
      continue;
    }
    // measure() fails a limit whose figure the run did not give, so a plan that tells nothing of
    // what was sent is refused here, before a run.
    if (measurement->needs_expected && !knows_expected) {
      std::vector<std::string> ways = {"a [tester]"};
      for (const auto& argument : op.arguments) {
        if (!argument.tells_sent) continue;
        ways.push_back(std::string(argument.name) + " = " +
                       (argument.kind == Kind::kRate ? "PACKETS_PER_S" : "PACKETS"));
      }
      check.fault(key.source(),
                  "a limit on " + name + " needs what the tester sent: " + listed(ways));
      continue;
    }
    read_measurement_limits(check, value, *measurement, step);
  }
}

void read_step(Checker& check, const toml::table& table, int index, Plan& plan) {
  const std::string where = text("[[step]] %d", index);
  PlanStep step;
  // Kept for faults that show only when the steps are taken together, such as a repeated name,
  // long after this table has been read.
  step.line = static_cast<int>(table.source().begin.line);
  step.column = static_cast<int>(table.source().begin.column);
  // The op decides which keys, arguments and limits are valid, so without a known one the step is
  // dropped and nothing else in it is checked.
  const toml::node* op_node = table.get("op");
  if (op_node == nullptr) {
    check.fault(table.source(), where + " has no op; accepted: " + operation_names());
    return;
  }
  const auto op = check.string(*op_node, "op");
  if (!op) return;
  const Operation* shape = find_operation(*op);
  if (shape == nullptr) {
    check.fault(*op_node, "unknown op \"" + *op + "\"; accepted: " + operation_names());
    return;
  }
  step.op = *op;

  std::vector<std::string> accepted = {"op",     "name",  "repeat", "on_fail",       "limits",
                                       "before", "after", "shell",  "hook_timeout_s"};
  // The accepted keys follow the operation's own arguments; the plural sweep keys exist only for
  // operations that run on a channel.
  for (const auto& argument : shape->arguments) accepted.emplace_back(argument.name);
  if (shape->swept_channel) {
    accepted.emplace_back("channels");
    accepted.emplace_back("phys");
  }
  check.known_keys(table, accepted, where + " (op " + step.op + ")");

  if (const auto* node = table.get("name")) step.name = check.string(*node, "name").value_or("");
  if (const auto* node = table.get("repeat")) {
    // A refused value falls back to 1 so that reading can go on; the recorded fault still refuses
    // the plan.
    step.repeat = static_cast<int>(check.integer(*node, "repeat", 1, kMaxRepeat).value_or(1));
  }
  if (const auto* node = table.get("on_fail")) {
    const auto value = check.string(*node, "on_fail");
    if (value && *value != "continue" && *value != "stop") {
      check.fault(*node, "on_fail = \"" + *value + "\"; accepted: \"continue\", \"stop\"");
    }
    // Anything but the exact word "stop", a missing or faulty value included, leaves the step
    // continuing.
    step.stop_on_fail = value && *value == "stop";
  }

  read_arguments(check, table, *shape, where, step);
  // The tester's count, or a figure of what it sent.
  bool knows_expected = plan.tester.kind != tester::Kind::kNone;
  // Only an argument written in the table counts here. The tester's kind must be known by now, so
  // parse_plan() reads [tester] before the steps.
  for (const auto& argument : shape->arguments) {
    if (argument.tells_sent && table.get(argument.name) != nullptr) knows_expected = true;
  }

  read_hooks(check, table, step);
  if (const auto* node = table.get("limits"))
    read_limits(check, *node, *shape, knows_expected, step);
  // Added even when parts of it were faulty, so the checks on the whole plan see each step that
  // has a known op.
  plan.steps.push_back(std::move(step));
}

// The rows of `overlay` that name `step` put over its limits, a later row over an earlier one.
void overlay_limits(const LimitsFile& overlay, PlannedStep& step) {
  // Works on a step whose name is already final, since the rows find their steps by name.
  const auto& op_measurements = measurements_of(step.step->op);
  for (const auto& row : overlay.rows) {
    // fnmatch returns 0 on a match. With no flags, '*' also matches '/' in a name.
    if (::fnmatch(row.step.c_str(), step.name.c_str(), 0) != 0) continue;
    // A glob may cover steps of several operations; those that do not give the measurement are
    // passed over without a fault. limits_row() has made sure at least one step does give it.
    if (std::none_of(op_measurements.begin(), op_measurements.end(),
                     [&](const MeasurementSpec& m) { return row.measurement == m.name; })) {
      continue;
    }
    const auto same = std::find_if(step.limits.begin(), step.limits.end(), [&](const auto& limit) {
      return limit.first == row.measurement;
    });
    if (same != step.limits.end()) {
      // The row replaces the limits whole and does not merge them: a plan's { min = 1, max = 5 }
      // under a row with only max = 4 no longer has a minimum.
      same->second = row.limits;
    } else {
      step.limits.emplace_back(row.measurement, row.limits);
    }
  }
}

// [unit]: pattern, the ECMAScript expression each serial matches whole; ask, as unit = "ask".
void read_unit_table(Checker& check, const toml::table& unit, Plan& plan) {
  check.known_keys(unit, {"pattern", "ask"}, "[unit]");
  if (const auto* node = unit.get("pattern")) {
    if (auto pattern = check.string(*node, "pattern")) {
      try {
        // Compiled only to find out whether it is valid, since the constructor throws if not. The
        // plan keeps the pattern's text, and only after that succeeded.
        std::regex compiled(*pattern, std::regex::ECMAScript);
        plan.unit_pattern = *pattern;
      } catch (const std::regex_error& error) {
        check.fault(*node, "pattern \"" + *pattern + "\" is not a regular expression (" +
                               error.what() +
                               "); accepted: ECMAScript syntax, such as "
                               "\"SN-[0-9]{6}\"");
      }
    }
  }
  if (const auto* node = unit.get("ask")) {
    if (const auto* ask = node->as_boolean()) {
      plan.ask_unit = ask->get();
    } else {
      check.fault(*node, std::string("ask must be true or false, not ") + type_name(*node));
    }
  }
}

// [retest]: max, the attempts a station adds to a unit's first; on, the verdicts that earn one.
void read_retest(Checker& check, const toml::table& retest, Plan& plan) {
  check.known_keys(retest, {"max", "on"}, "[retest]");
  if (const auto* node = retest.get("max")) {
    // 0 is accepted and means no further attempts. A missing max is a fault, not a default.
    if (auto max = check.integer(*node, "max", 0, kMaxRetests))
      plan.retest_max = static_cast<int>(*max);
  } else {
    check.fault(retest.source(), "[retest] has no max; add max = N, the attempts after the first");
  }
  // Without `on`, a failed or an erroneous run earns a retest and a marginal one does not.
  plan.retest_on = {Verdict::kFail, Verdict::kError};
  const auto* node = retest.get("on");
  if (node == nullptr) return;
  constexpr const char* kAccepted = "; accepted: an array of \"FAIL\", \"ERROR\", \"MARGINAL\"";
  const auto* list = node->as_array();
  if (list == nullptr) {
    check.fault(*node, std::string("on must be an array, not ") + type_name(*node) + kAccepted);
    return;
  }
  // A list replaces the defaults instead of adding to them, so an empty array leaves no verdict
  // that earns a retest.
  plan.retest_on.clear();
  for (const auto& item : *list) {
    const auto name = check.string(item, "on");
    if (!name) continue;
    const auto verdict = record::verdict_from(*name);
    // A word that names a verdict is not enough; of those verdict_from() knows, only these three
    // may earn a retest.
    if (!verdict || (*verdict != Verdict::kFail && *verdict != Verdict::kError &&
                     *verdict != Verdict::kMarginal)) {
      check.fault(item, "on = \"" + *name + "\"" + kAccepted);
      continue;
    }
    plan.retest_on.push_back(*verdict);
  }
}

// path_loss_db: dB between the tester and the unit, one figure or a table by LE channel.
void read_path_loss(Checker& check, const toml::node& value, tester::Settings& settings) {
  // Negative figures down to -20 are accepted, so a path with gain can be entered as well as one
  // with loss.
  const auto in_range = [&check](const toml::node& at, double loss) {
    if (loss < -20 || loss > 100) {
      check.fault(at, text("path_loss_db = %g is out of range; accepted: -20 to 100 dB", loss));
      return false;
    }
    return true;
  };
  if (value.is_number()) {
    const double loss = value.value<double>().value_or(0);
    // A single figure is stored as `other`, the same place the table's "other" key fills, and the
    // per-channel map stays empty.
    if (in_range(value, loss)) settings.path_loss.other = loss;
  } else if (const auto* losses = value.as_table()) {
    for (const auto& [key, item] : *losses) {
      const std::string name(key.str());
      // A bad entry is skipped with its fault recorded, and the rest of the table is still read.
      const auto loss = check.number(item, "path_loss_db." + name);
      if (!loss || !in_range(item, *loss)) continue;
      if (name == "other") {
        settings.path_loss.other = *loss;
        continue;
      }
      std::string why;
      // TOML keys are text, so the channel goes through the command line's parser and its hex form
      // works too: the key "0x27" is channel 39.
      const auto channel = parse_unsigned(name, 39, why);
      if (!channel) {
        check.fault(key.source(),
                    "path_loss_db." + name + ": a key is an LE channel 0 to 39 or \"other\"");
        continue;
      }
      settings.path_loss.per_channel[static_cast<int>(*channel)] = *loss;
    }
  } else {
    check.fault(value, std::string("path_loss_db must be a number of dB or a table by "
                                   "channel, not ") +
                           type_name(value));
  }
}

// program: the command tester's argv, as an array or as words in one string.
void read_program(Checker& check, const toml::node& value, tester::Settings& settings) {
  if (const auto* list = value.as_array(); list != nullptr && !list->empty()) {
    for (const auto& item : *list) {
      if (auto word = check.string(item, "program")) settings.program.push_back(*word);
    }
  } else if (auto line = value.value<std::string>()) {
    // Split at blanks with no regard to quotes, as hook() does; a word that contains a blank needs
    // the array form.
    std::istringstream words(*line);
    for (std::string word; words >> word;) settings.program.push_back(word);
  } else {
    check.fault(value,
                "program must be an argv array or a string, not " + std::string(type_name(value)));
  }
}

// profile: the SCPI tester's profile, beside the plan unless its path is absolute; read and
// checked here.
void read_profile(Checker& check, const toml::node& value, const std::string& plan_path,
                  tester::Settings& settings) {
  settings.profile_path = check.string(value, "profile").value_or("");
  if (!settings.profile_path.empty() && settings.profile_path.front() != '/') {
    // Keeps the plan's directory with its slash: "plans/a.toml" and "scpi.toml" give
    // "plans/scpi.toml". A plan path without a slash leaves the profile relative to the working
    // directory.
    const auto slash = plan_path.rfind('/');
    if (slash != std::string::npos) {
      settings.profile_path = plan_path.substr(0, slash + 1) + settings.profile_path;
    }
  }
  if (!settings.profile_path.empty()) {
    std::vector<std::string> faults;
    if (!tester::read_profile(settings.profile_path, settings.profile, faults)) {
      // Faults inside the profile are reported at the plan's `profile` value, since this Checker's
      // places are places in the plan.
      for (const auto& fault : faults) check.fault(value.source(), "the profile: " + fault);
    }
  }
}

// [tester]: kind, and what that kind needs; the profile is read and checked with the plan.
void read_tester(Checker& check, const toml::node& node, const std::string& plan_path,
                 tester::Settings& settings) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    check.fault(node, std::string("tester must be a table, not ") + type_name(node));
    return;
  }
  check.known_keys(*table, {"kind", "address", "profile", "program", "timeout_s", "path_loss_db"},
                   "[tester]");
  // Set as soon as the table exists, before its kind is known, so it also holds for a table whose
  // kind is refused.
  settings.given = true;
  const toml::node* kind_node = table->get("kind");
  if (kind_node == nullptr) {
    check.fault(table->source(),
                std::string("[tester] has no kind; accepted: ") + tester::kKindNames);
    return;
  }
  // Without a valid kind the function returns here: the other keys are not read, and the kind
  // keeps its initial value.
  const auto kind_text = check.string(*kind_node, "kind");
  if (!kind_text) return;
  const auto kind = tester::parse_kind(*kind_text);
  if (!kind) {
    check.fault(*kind_node, "kind = \"" + *kind_text + "\"; accepted: " + tester::kKindNames);
    return;
  }
  settings.kind = *kind;
  if (const auto* value = table->get("address")) {
    settings.address = check.string(*value, "address").value_or("");
    std::string host, why;
    int port = 0;
    // Parsed only as a check; host and port are discarded and the address is kept as text. An
    // empty one is left to the check on what a scpi tester needs.
    if (!settings.address.empty() &&
        !tester::parse_tcp_address(settings.address, host, port, why)) {
      check.fault(*value, "address = " + why);
    }
  }
  if (const auto* value = table->get("profile")) read_profile(check, *value, plan_path, settings);
  if (const auto* value = table->get("program")) read_program(check, *value, settings);
  if (const auto* value = table->get("timeout_s")) {
    const auto seconds = check.number(*value, "timeout_s");
    if (seconds && (*seconds <= 0 || *seconds > 3600)) {
      check.fault(*value,
                  text("timeout_s = %g is out of range; accepted: above 0 up to 3600", *seconds));
    } else if (seconds) {
      settings.timeout_s = *seconds;
    }
  }
  if (const auto* value = table->get("path_loss_db")) read_path_loss(check, *value, settings);
  // What a kind needs is checked last, when the other keys have been read. These checks look at
  // the stored values, so an empty address counts as a missing one.
  if (settings.kind == tester::Kind::kScpi) {
    if (settings.address.empty()) {
      check.fault(table->source(), "a scpi tester needs address = \"tcp:HOST:PORT\"");
    }
    if (settings.profile_path.empty()) {
      check.fault(table->source(), "a scpi tester needs profile = \"FILE\"");
    }
  }
  if (settings.kind == tester::Kind::kCommand && settings.program.empty()) {
    check.fault(table->source(), "a command tester needs program = [\"driver\", ...]");
  }
}

// [station]: the transport, the transport's read wait and the results database.
void read_station(Checker& check, const toml::node& node, Plan& plan) {
  const auto* station = node.as_table();
  if (station == nullptr) {
    check.fault(node, std::string("station must be a table, not ") + type_name(node));
    return;
  }
  check.known_keys(*station, {"transport", "read_wait_ms", "results"}, "[station]");
  if (const auto* value = station->get("transport")) {
    // A value of the wrong type leaves this empty, and the test below then skips it, so it draws
    // one fault and not two.
    plan.transport = check.string(*value, "transport");
    if (std::string reason;
        plan.transport && !bthw::transport::check_transport(*plan.transport, reason)) {
      check.fault(*value, "transport = \"" + *plan.transport + "\": " + reason +
                              "; accepted: " + bthw::transport::transport_forms());
    }
  }
  if (const auto* value = station->get("results")) {
    plan.results = check.string(*value, "results");
    const std::string url = plan.results.value_or("");
    // The form is judged first and the password only in a URL of an accepted form; the two faults
    // exclude each other.
    if (plan.results && !results_form(url)) {
      check.fault(*value,
                  "results = \"" + url + "\"; accepted: \"sqlite:PATH\" or \"postgresql://...\"");
    } else if (plan.results && holds_password(url)) {
      // The plan's text goes into every record: a password there would be kept in the clear.
      check.fault(*value,
                  "results holds a password, which every record of the plan would keep; "
                  "accepted: the URI without it, the password in ~/.pgpass or PGPASSFILE");
    }
  }
  if (const auto* value = station->get("read_wait_ms")) {
    if (auto ms = check.integer(*value, "read_wait_ms", 1, kMaxReadWaitMs)) {
      plan.read_wait_ms = static_cast<int>(*ms);
    }
  }
}

// unit: "ask", or the table [unit].
void read_unit(Checker& check, const toml::node& node, Plan& plan) {
  if (const auto* table = node.as_table()) {
    read_unit_table(check, *table, plan);
    return;
  }
  // The serial is not taken from a plan: any word but "ask" is refused, so one plan serves many
  // units.
  const auto unit = check.string(node, "unit");
  if (unit && *unit != "ask") {
    check.fault(node, "unit = \"" + *unit +
                          "\"; accepted: \"ask\" (the serial itself is given with --unit), or "
                          "a table [unit] with pattern and ask");
  }
  // An empty optional compares unequal to "ask", so a value of the wrong type leaves this false.
  plan.ask_unit = unit == "ask";
}

// [[step]]: the steps in their order.
void read_steps(Checker& check, const toml::table& root, Plan& plan) {
  const auto* steps = root.get("step");
  if (steps == nullptr) {
    check.fault(root.source(), "the plan has no steps; add [[step]] tables with op = \"...\"");
  } else if (const auto* list = steps->as_array(); list == nullptr || !list->is_array_of_tables()) {
    // The test above is what lets the loop below dereference as_table() for each item.
    check.fault(*steps, "step must be an array of tables: [[step]]");
  } else {
    int index = 0;
    // Counted from 1, so messages speak of "[[step]] 1" for the first.
    for (const auto& item : *list) read_step(check, *item.as_table(), ++index, plan);
    if (list->empty()) check.fault(*steps, "the plan has no steps");
  }
}

// What holds only of the steps together: the bound on the steps run, one name a step.
void check_whole(Checker& check, const Plan& plan) {
  // Tested before the names because it multiplies the sweep sizes without building the steps. A
  // plan over the bound records its fault here, so the name check below never expands it.
  if (const auto* step = first_step_beyond_bound(plan)) {
    const std::string most = std::to_string(kMaxPlannedSteps);
    check.fault(TextFault{static_cast<std::uint32_t>(step->line), 1,
                          "the plan runs more than " + most +
                              " steps from this one on (each channel and PHY of a sweep is "
                              "one); accepted: at most " +
                              most});
  }
  // Two steps of one name would be one test case twice in every report.
  if (check.ok()) {
    // duplicate_name() expands the plan, which makes sense only when the steps were read without a
    // fault.
    if (const auto twice = duplicate_name(plan)) {
      check.fault(static_cast<toml::source_index>(twice->again->line),
                  static_cast<toml::source_index>(twice->again->column),
                  "step name \"" + twice->name + "\" is given twice (first by the step at line " +
                      std::to_string(twice->first->line) +
                      "); accepted: a name of its own for each step (name = \"...\")");
    }
  }
}

// One LE channel of a list.
std::optional<std::uint64_t> le_channel(const std::string& text, std::string& error) {
  // Parsed against 0xff and not 39, so "40" gets the message about LE channels. "300" gets the
  // parser's own message on the 8-bit field, with "accepted: 0 to 39" added below.
  const auto channel = parse_unsigned(text, 0xff, error);
  if (channel && *channel > static_cast<std::uint64_t>(kLastLeChannel)) {
    error = "channel " + text + " is not an LE channel; accepted: 0 to 39";
    return std::nullopt;
  }
  if (!channel) error += "; accepted: 0 to 39";
  return channel;
}

// A plan's or a limits file's TOML, its text first kept to what the parser can take; nullopt,
// the fault said, when it cannot be read.
std::optional<toml::table> parse_toml(Checker& check, const std::string& text,
                                      const std::string& path) {
  // Comes before the parser on purpose: a text that fails this check is never handed to it.
  if (const auto fault = check_plan_text(text)) {
    check.fault(*fault);
    return std::nullopt;
  }
  try {
    // A syntax error arrives as an exception. It is turned into a fault at its place here, so
    // callers deal only with an empty result.
    return toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    check.fault(error.source(), std::string(error.description()));
    return std::nullopt;
  }
}

}  // namespace

// Turns "0,12,17-20" into 0, 12, 17, 18, 19, 20. The order is kept as written and not sorted. On
// nullopt, `error` says why.
std::optional<std::vector<std::uint8_t>> parse_channels(const std::string& text,
                                                        std::string& error) {
  std::vector<std::uint8_t> channels;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const auto dash = item.find('-');
    // Without a dash, `dash` is npos and this is the whole item. An empty item, as in "0,,3", or
    // one that starts with a dash gives an empty text, which le_channel() refuses.
    const std::string first_text = item.substr(0, dash);
    const auto first = le_channel(first_text, error);
    if (!first) return std::nullopt;
    auto last = first;
    if (dash != std::string::npos) {
      last = le_channel(item.substr(dash + 1), error);
      if (!last) return std::nullopt;
      // "5-5" is a valid range of one channel; only a lower end, as in "9-3", is refused.
      if (*last < *first) {
        error = "range " + item + " runs backwards";
        return std::nullopt;
      }
    }
    for (auto channel = *first; channel <= *last; ++channel) {
      // Catches overlaps between items too: "0-5,3" fails at 3.
      if (std::find(channels.begin(), channels.end(), channel) != channels.end()) {
        error = "channel " + std::to_string(channel) + " is listed twice; accepted: each once";
        return std::nullopt;
      }
      // le_channel() let nothing above 39 through, so the cast loses nothing.
      channels.push_back(static_cast<std::uint8_t>(channel));
    }
  }
  // Reached with an empty text, which yields no items and so no earlier fault.
  if (channels.empty()) {
    error = "no channel given; accepted: \"0-39\", \"0,12,17-20\"";
    return std::nullopt;
  }
  return channels;
}

bool parse_plan(const std::string& text, const std::string& path, Plan& plan,
                std::vector<std::string>& errors) {
  // Starts from an empty plan, so nothing of an earlier one stays. After a failure the plan may be
  // partly filled, and callers must go by the return value.
  plan = Plan{};
  plan.file = path;
  plan.text = text;
  // Its destructor writes to `errors` as the function returns, after the result has been worked
  // out, so the messages are complete only once the caller has control again.
  Checker check(path, errors);
  const auto parsed = parse_toml(check, text, path);
  if (!parsed) return false;
  const toml::table& root = *parsed;
  check.known_keys(root, {"name", "description", "unit", "station", "retest", "tester", "step"},
                   "the plan");
  // Must precede read_steps(), which asks for the tester's kind to decide whether a limit on an
  // expected count is possible.
  if (const auto* node = root.get("tester")) read_tester(check, *node, path, plan.tester);
  if (const auto* node = root.get("name")) {
    plan.name = check.string(*node, "name").value_or("");
  } else {
    check.fault(root.source(), "the plan has no name; add name = \"...\" at the top");
  }
  // Only its type is checked. It has no field of its own in the plan; it survives in the plan's
  // text.
  if (const auto* node = root.get("description")) check.string(*node, "description");
  if (const auto* node = root.get("unit")) read_unit(check, *node, plan);
  if (const auto* node = root.get("retest")) {
    if (const auto* retest = node->as_table()) {
      read_retest(check, *retest, plan);
    } else {
      check.fault(*node, std::string("retest must be a table, not ") + type_name(*node));
    }
  }
  if (const auto* node = root.get("station")) read_station(check, *node, plan);
  read_steps(check, root, plan);
  check_whole(check, plan);
  return check.ok();
}

namespace {

// The text of a plan or a limits file, read up to a byte beyond the bound: enough to refuse it,
// wherever the file ends (/dev/zero).
bool read_bounded(const std::string& path, const char* what, std::string& contents,
                  std::vector<std::string>& errors) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno is read at once, before another call can change it.
    errors.push_back(path + ": cannot read the " + what + ": " + std::strerror(errno));
    return false;
  }
  // The buffer is filled to the bound plus one and then cut to what was read. A short file is the
  // normal case: the read hits the end, and gcount() still gives the right size.
  contents.assign(kMaxPlanBytes + 1, '\0');
  file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  contents.resize(static_cast<std::size_t>(file.gcount()));
  return true;
}

}  // namespace

bool read_plan(const std::string& path, Plan& plan, std::vector<std::string>& errors) {
  std::string contents;
  return read_bounded(path, "plan", contents, errors) && parse_plan(contents, path, plan, errors);
}

// The product of the sweep sizes: 40 channels on 3 PHYs make 120. A step without sweeps counts as
// 1, and its `repeat` does not enter.
std::size_t planned_steps(const PlanStep& step) {
  std::size_t count = 1;
  for (const auto& sweep : step.sweeps) count *= sweep.values.size();
  return count;
}

const PlanStep* first_step_beyond_bound(const Plan& plan) {
  std::size_t count = 0;
  for (const auto& step : plan.steps) {
    // Each factor is a list of channels or PHYs, each listed once: no overflow.
    count += planned_steps(step);
    // The count runs over the plan, so the step returned is the one that takes the total past the
    // bound, not necessarily the largest.
    if (count > kMaxPlannedSteps) return &step;
  }
  return nullptr;
}

namespace {

// One [[limits]] row, checked against the steps of the plan it goes over.
std::optional<LimitsRow> limits_row(Checker& check, const toml::node& item, const Plan& plan,
                                    const std::vector<PlannedStep>& planned) {
  // Relies on parse_limits() having checked that the array holds only tables.
  const auto& table = *item.as_table();
  LimitsRow row;
  const auto* step = table.get("step");
  const auto* measurement = table.get("measurement");
  if (step == nullptr || measurement == nullptr) {
    check.fault(table.source(),
                std::string("[[limits]] has no ") + (step == nullptr ? "step" : "measurement") +
                    "; accepted: step = \"NAME\" or a glob (\"le-rx ch *\"), measurement = "
                    "\"NAME\"");
  }
  // Reading goes on after a missing key, so that faults in the row's limits are reported in the
  // same pass; the row is given up only after that.
  if (step != nullptr) row.step = check.string(*step, "step").value_or("");
  if (measurement != nullptr) {
    row.measurement = check.string(*measurement, "measurement").value_or("");
  }
  const auto parsed = limits(check, item, row.measurement, {"step", "measurement"});
  if (row.step.empty() || row.measurement.empty() || !parsed) return std::nullopt;
  row.limits = *parsed;
  // The steps it names, and of those the ones whose op gives the measurement.
  bool named = false;
  bool measured = false;
  std::string without_expected;
  std::string without_expected_op;
  // Walks the planned steps to learn three things: whether the glob names a step, whether one of
  // those gives the measurement, and which first one lacks the sent count the measurement needs.
  for (const auto& one : planned) {
    if (::fnmatch(row.step.c_str(), one.name.c_str(), 0) != 0) continue;
    named = true;
    const auto& op_measurements = measurements_of(one.step->op);
    const auto op_measurement =
        std::find_if(op_measurements.begin(), op_measurements.end(),
                     [&](const MeasurementSpec& m) { return row.measurement == m.name; });
    if (op_measurement == op_measurements.end()) continue;
    measured = true;
    // As in the plan's own limits: the tester's count, or a figure of what it sent.
    if (op_measurement->needs_expected && plan.tester.kind == tester::Kind::kNone &&
        !tells_sent(*one.step, one.arguments) && without_expected.empty()) {
      without_expected = one.name;
      without_expected_op = one.step->op;
    }
  }
  // The three outcomes are tested from general to specific, so a row draws at most one of these
  // faults. `step` and `measurement` cannot be null here, as an empty text already returned.
  if (!named) {
    std::string names;
    for (const auto& one : planned) names += (names.empty() ? "" : ", ") + one.name;
    check.fault(*step, "step = \"" + row.step + "\" names no step of the plan " + plan.file +
                           "; accepted: a step's name or a glob over them: " + names);
    return std::nullopt;
  }
  if (!measured) {
    check.fault(*measurement,
                "no step that \"" + row.step + "\" names measures " + row.measurement);
    return std::nullopt;
  }
  if (!without_expected.empty()) {
    check.fault(*measurement, "a limit on " + row.measurement + " of " + without_expected +
                                  " needs what the tester sent: the plan gives that step no " +
                                  listed(ways_to_tell_sent(without_expected_op)));
    return std::nullopt;
  }
  return row;
}

}  // namespace

bool parse_limits(const std::string& text, const std::string& path, Plan& plan,
                  std::vector<std::string>& errors) {
  LimitsFile overlay;
  overlay.file = path;
  // Taken over the exact text that was read, so a record can tell which version of the limits
  // applied.
  overlay.sha256 = record::sha256_hex(text);
  {
    // The Checker lives in its own block and hands its faults to `errors` when the block ends. The
    // overlay is built apart and moved into the plan only after the block succeeded.
    Checker check(path, errors);
    const auto parsed = parse_toml(check, text, path);
    if (!parsed) return false;
    const toml::table& root = *parsed;
    check.known_keys(root, {"name", "description", "limits"}, "the limits file");
    for (const char* key : {"name", "description"}) {
      if (const auto* node = root.get(key)) check.string(*node, key);
    }
    // Without an overlay yet, expand gives the plan's own steps.
    plan.overlay.reset();
    // The planned steps point into plan.steps, which must not change while they are in use. The
    // earlier overlay is gone by now, so a file refused from here on leaves the plan with none.
    const auto planned = expand(plan);
    const auto* rows = root.get("limits");
    if (rows == nullptr) {
      check.fault(root.source(),
                  "the limits file has no rows; add [[limits]] tables with step and measurement");
    } else if (const auto* list = rows->as_array();
               list == nullptr || !list->is_array_of_tables()) {
      check.fault(*rows, "limits must be an array of tables: [[limits]]");
    } else {
      for (const auto& item : *list) {
        // A refused row does not end the loop; the rows after it are still checked.
        if (auto row = limits_row(check, item, plan, planned)) overlay.rows.push_back(*row);
      }
    }
    if (!check.ok()) return false;
  }
  plan.overlay = std::move(overlay);
  return true;
}

bool read_limits(const std::string& path, Plan& plan, std::vector<std::string>& errors) {
  std::string text;
  return read_bounded(path, "limits file", text, errors) && parse_limits(text, path, plan, errors);
}

// Turns the plan's steps into the list that runs, one entry per combination of swept values, each
// with its final name, arguments and limits. The entries hold pointers into plan.steps, so the
// plan must outlive them and its steps must stay in place.
std::vector<PlannedStep> expand(const Plan& plan) {
  std::vector<PlannedStep> planned;
  // Names taken so far: a step the plan does not name takes its op's name with " 2", " 3", ...
  // after it when an earlier step has that name.
  std::set<std::string> taken;
  int sweeps = 0;
  for (const auto& step : plan.steps) {
    std::string base = step.name.empty() ? step.op : step.name;
    // A single channel, and a single PHY after it, name the step as a sweep does, before what is
    // swept; a channel swept keeps the single PHY after each channel.
    const std::string phy = step.name.empty() && step.arguments.contains("phy")
                                ? " " + step.arguments["phy"].get<std::string>()
                                : "";
    // For op le-rx with channel 19 and phy "2m" this gives "le-rx ch 19 2m". A step with a name of
    // its own gets none of this.
    if (step.name.empty() && step.arguments.contains("channel")) {
      base += " ch " + record::json_text(step.arguments["channel"]) + phy;
    }
    // The step's position counted from 1, taken from its address. This works because `step` is a
    // reference into the vector and not a copy.
    const int plan_step = static_cast<int>(&step - plan.steps.data()) + 1;
    // Starts with a single combination, so a step without sweeps passes through the loops as one
    // planned step.
    std::vector<PlannedStep> combinations = {{&step, base, step.arguments, plan_step, 0, {}}};
    for (const auto& sweep : step.sweeps) {
      std::vector<PlannedStep> next;
      // Each sweep multiplies the list: every partial combination is copied once per value. Two
      // channels and then two PHYs go from 1 to 2 to 4 entries, with the PHY changing fastest.
      for (const auto& partial : combinations) {
        for (const auto& value : sweep.values) {
          PlannedStep one = partial;
          one.arguments[sweep.key] = value;
          if (sweep.key == "channel") {
            one.name += " ch " + record::json_text(value) + phy;
          } else if (value.is_string()) {
            // A word such as "2m" speaks for itself and is added bare; other values get their key
            // in front.
            one.name += " " + value.get<std::string>();
          } else {
            one.name += " " + sweep.key + " " + record::json_text(value);
          }
          next.push_back(std::move(one));
        }
      }
      combinations = std::move(next);
    }
    // A channel sweep is the combinations that differ in their channel alone: one per value of
    // the other keys swept.
    const bool channel_swept =
        std::any_of(step.sweeps.begin(), step.sweeps.end(),
                    [](const Sweep& s) { return s.key == "channel" && s.values.size() >= 2; });
    std::map<std::string, int> sweep_of;
    for (auto& one : combinations) {
      if (!channel_swept) break;
      Json others = one.arguments;
      // With the channel removed, entries that differ only in it have the same text and so share a
      // sweep number. Channels 0 and 19 on 1m and 2m give two sweeps: one with the 1m entries, one
      // with the 2m entries.
      others.erase("channel");
      // emplace() leaves an existing entry alone, so the counter moves only for a new group. It
      // runs on across the steps, which keeps the numbers unique in the plan; steps outside a
      // channel sweep keep 0.
      const auto [at, added] = sweep_of.emplace(others.dump(), sweeps + 1);
      if (added) ++sweeps;
      one.sweep = at->second;
    }
    for (auto& one : combinations) {
      // Three unnamed steps of op "reset" become "reset", "reset 2" and "reset 3". A step the plan
      // named keeps its name even when taken, and duplicate_name() then finds the clash.
      if (step.name.empty() && taken.contains(one.name)) {
        int count = 2;
        while (taken.contains(one.name + " " + std::to_string(count))) ++count;
        one.name += " " + std::to_string(count);
      }
      taken.insert(one.name);
      one.limits = step.limits;
      // Has to follow the renaming above, because the overlay's rows match on the final name. The
      // plan's own limits go in first and the rows then replace them.
      if (plan.overlay) overlay_limits(*plan.overlay, one);
      planned.push_back(std::move(one));
    }
  }
  return planned;
}

std::optional<DuplicateName> duplicate_name(const Plan& plan) {
  std::map<std::string, const PlanStep*> seen;
  // Works on the expanded names, so it also finds a clash between a sweep's generated name and a
  // name written in the plan. The pointers it keeps lead into the plan, not into this temporary
  // list.
  for (const auto& step : expand(plan)) {
    const auto [at, fresh] = seen.emplace(step.name, step.step);
    if (!fresh) return DuplicateName{step.name, at->second, step.step};
  }
  return std::nullopt;
}

const std::vector<MeasurementSpec>& measurements_of(const std::string& op) {
  // Returned by reference for an unknown op, so it must outlive the call; being static, it does.
  static const std::vector<MeasurementSpec> none;
  const Operation* shape = find_operation(op);
  return shape == nullptr ? none : shape->measurements;
}

bool is_op(const std::string& op) { return find_operation(op) != nullptr; }

Verdict judge(double value, const Limits& limits) {
  // Comparisons with NaN are false, so without this line a missing value would pass min and max
  // limits. measure() relies on it to fail a limit that has no figure.
  if (std::isnan(value)) return Verdict::kFail;
  if (limits.equals && value != *limits.equals) return Verdict::kFail;
  if (limits.min && value < *limits.min) return Verdict::kFail;
  if (limits.max && value > *limits.max) return Verdict::kFail;
  // The hard limits come first, so what reaches this line is within them. With max 10 and
  // marginal_max 8, 11 fails, 9 is marginal and 8 passes, as the bounds themselves belong to the
  // better side.
  if (limits.marginal_min && value < *limits.marginal_min) return Verdict::kMarginal;
  if (limits.marginal_max && value > *limits.marginal_max) return Verdict::kMarginal;
  return Verdict::kPass;
}

namespace {

// `measurement` judged against `limits`, which it keeps worded in its unit when they bound it.
void judge_measurement(Measurement& measurement, const Limits& limits) {
  // The unit must be in place before the call, because the limits are worded with it below.
  measurement.verdict = judge(measurement.value, limits);
  if (!limits.any()) return;
  measurement.limits = limits;
  const auto shown = [&unit = measurement.unit](double value) {
    // A fraction is worded by the record's own helper, so its limits read the same way as the
    // figures beside them.
    return record::is_fraction(unit) ? record::fraction_text(value) : text("%g", value);
  };
  measurement.limits->text = record::limits_text(limits, shown);
}

}  // namespace

std::vector<Measurement> measure(const PlanStep& step,
                                 const std::vector<std::pair<std::string, Limits>>& judged_by,
                                 const Json& values) {
  // Gathers the figures in the order the operation lists them, then judges those that have a
  // limit, then adds one entry per required address.
  std::vector<Measurement> measurements;
  for (const auto& shape : measurements_of(step.op)) {
    // A value the run did not give is left out here and comes back only if a limit asks for it. A
    // value that is neither a boolean nor a number, such as null, is dropped the same way.
    if (!values.contains(shape.name)) continue;
    const Json& value = values[shape.name];
    Measurement measurement;
    measurement.name = shape.name;
    measurement.unit = shape.unit;
    if (value.is_boolean()) {
      // As 1 or 0, a yes-or-no result can be judged with equals = 1.
      measurement.value = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
      measurement.value = value.get<double>();
    } else {
      continue;
    }
    measurements.push_back(measurement);
  }
  // A limit on a measurement the run did not give (an interrupted receiver test has no error
  // rate) fails.
  for (const auto& [name, limits] : judged_by) {
    auto found = std::find_if(measurements.begin(), measurements.end(),
                              [&name = name](const Measurement& m) { return m.name == name; });
    if (found == measurements.end()) {
      Measurement missing;
      missing.name = name;
      // judge() fails NaN whatever the limits are.
      missing.value = NAN;
      measurements.push_back(missing);
      // push_back may move the vector's storage, so the iterator is taken anew.
      found = measurements.end() - 1;
    }
    if (!limits.label.empty()) found->label = limits.label;
    // Before the judging, because the limits' text is worded in the measurement's unit.
    if (!limits.unit.empty()) found->unit = limits.unit;
    judge_measurement(*found, limits);
  }
  if (!step.required_addresses.empty()) {
    std::vector<std::string> found;
    // When the run gives no list of addresses, `found` stays empty and each required address fails
    // instead of being skipped.
    if (values.contains("addresses")) {
      for (const auto& address : values["addresses"])
        found.push_back(lower(address.get<std::string>()));
    }
    for (const auto& address : step.required_addresses) {
      Measurement measurement;
      measurement.name = "address " + address;
      measurement.label = "found " + address;
      // Found is 1 and missing is 0, judged against equals = 1, so an address appears in the
      // results like any other measurement. It is compared in lower case on both sides.
      measurement.value = std::find(found.begin(), found.end(), address) != found.end() ? 1 : 0;
      Limits found_once;
      found_once.equals = 1;
      judge_measurement(measurement, found_once);
      measurements.push_back(measurement);
    }
  }
  return measurements;
}

}  // namespace bthw::tool
