// The tool's operations, one row each: the arguments a plan names (kind, bound, default), their
// options on the operation's subcommand and over a plan's steps, the measurements with their units
// and the limit options on them, the HCI commands the controller must list for it, whether an RF
// tester serves it, the idle rule, and its runner. The plan reader, the command line, the runner
// and the station take what they need from here: a new operation is a row and its runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/operations.h"

namespace bthw::tool {

enum class ArgumentKind {
  kUnsigned,         // an integer field, 0 up to max
  kCount,            // packets, 1 up to max
  kSeconds,          // 0 up to the longest duration
  kPositiveSeconds,  // above 0 up to the longest duration
  // An LE receiver's counting window in seconds: from kLeShortestWindowSeconds up to what the
  // step's "phy" and "length" allow before the 16-bit count wraps.
  kWindow,
  kRate,        // packets per second, above 0
  kPhy,         // a PHY name of the LE tests ("1m", "2m", "coded", "coded-s2")
  kModulation,  // the receiver's modulation index, "standard" (0) or "stable" (1)
  kLevel        // a power in dBm
};

// The argument as an option of its operation's subcommand (`le-rx --channel 7`); every kind but
// kLevel has one.
struct OptionSpec {
  const char* names = nullptr;  // "-c,--channel"; null: only a plan gives it
  const char* help = "";
  bool required = false;
  std::uint64_t max = 0;  // kUnsigned: a bound of its own over the argument's (any byte)
  // Left out, the subcommand runs until Ctrl-C, where a plan's step takes the default.
  bool until_stopped = false;
};

// The argument as an option of the plan subcommands, set on every step that has it (`plan FILE
// --timeout 5`). Rows that give the same names share one option; "{}" in its help stands for
// their operations ("every {} step": "every le-tx and le-rx step"). Numbers only: not kPhy,
// kModulation or kLevel.
struct OverrideSpec {
  const char* names = nullptr;
  const char* help = "";
};

struct ArgumentSpec {
  const char* name;  // the plan's key and the library's name: "duration_s"
  ArgumentKind kind;
  std::uint64_t max = 0;                     // kUnsigned, kCount
  std::optional<double> default_value = {};  // filled in when it is left out
  OptionSpec option = {};
  OverrideSpec over_plan = {};
  const char* excludes = nullptr;  // the argument it stands in for: one of the two at most
  bool tells_sent = false;         // what the tester sent, which an error rate needs
};

struct MeasurementSpec {
  const char* name;
  const char* unit;
  bool needs_expected;  // only with what the tester sent (a tester, or a tells_sent argument)
};

enum class Bound { kMin, kMax, kMarginalMin, kMarginalMax };

// An option of the subcommand that judges one measurement (`le-rx --max-per 0.308`).
struct LimitOption {
  const char* names;
  const char* measurement;
  Bound bound;
  const char* help;
};

// A row: what a row leaves out is false or empty.
struct Operation {
  const char* name;     // the subcommand and the plan's op: "le-rx"
  const char* summary;  // the subcommand's help
  std::vector<ArgumentSpec> arguments = {};
  std::vector<MeasurementSpec> measurements = {};
  std::vector<LimitOption> limit_options = {};
  bool swept_channel = false;    // takes channel or channels
  bool finds_addresses = false;  // reports the addresses found; its limits may require some
  std::vector<std::uint16_t> commands = {};  // the controller must list them to run it
  bool uses_tester = false;                  // the run's RF tester serves it when there is one
  // Left idle after it even when it passes: it leaves the controller scanning or in test mode.
  bool idle_after = false;
  bool leaves_clean = false;  // a success leaves the controller as a reset does
  // What its JSON line holds beyond every result's fields, for --help.
  const char* json_fields = "";
  Result (*run)(Tool& tool, const Json& arguments) = nullptr;  // every argument, defaults filled
};

const std::vector<Operation>& operations();
// Null for a name that is no operation.
const Operation* find_operation(const std::string& name);
// "reset, tx-only, ...", for messages.
std::string operation_names();

// An argument of `row` by its name; null for none.
const ArgumentSpec* find_argument(const Operation& row, const std::string& name);
// The default as a step's arguments hold it: an integer for kUnsigned.
Json default_json(const ArgumentSpec& argument);
// "a, b or c", "a, b and c": the words joined as a sentence lists them.
std::string listed(const std::vector<std::string>& words, const char* last = "or");

}  // namespace bthw::tool
