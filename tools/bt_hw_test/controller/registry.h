// The tool's operations, one row each: the arguments a plan names (kind, bound, default), the
// measurements with their units, the HCI commands the controller must list for it, whether the
// plan commands' --duration sets it and an RF tester serves it, the idle rule, and its runner. The
// plan reader, the runner and the station take what they need from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/operations.h"

namespace bthw::tool {

// kPhy: a PHY name of the LE tests ("1m", "2m", "coded", "coded-s2").
// kLevel: a power in dBm. kModulation: the receiver's modulation index, "standard" (0) or
// "stable" (1).
enum class ArgumentKind {
  kUnsigned,
  kSeconds,
  kPositiveSeconds,
  kCount,
  kRate,
  kPhy,
  kModulation,
  kLevel
};

struct ArgumentSpec {
  const char* name;
  ArgumentKind kind;
  std::uint64_t max;  // kUnsigned, kCount
  double default_value;
  bool has_default;
};

struct MeasurementSpec {
  const char* name;
  const char* unit;
  bool needs_expected;  // only with expected or expected_rate
};

struct Operation {
  const char* name;  // the subcommand and the plan's op: "le-rx"
  std::vector<ArgumentSpec> arguments;
  std::vector<MeasurementSpec> measurements;
  bool swept_channel;                   // takes channel or channels
  std::vector<std::uint16_t> commands;  // the controller must list them to run it
  bool rf_test;                         // an RF test whose duration_s --duration sets
  bool uses_tester;                     // the run's RF tester serves it when there is one
  // Left idle after it even when it passes: it leaves the controller scanning or in test mode.
  bool idle_after;
  Result (*run)(Tool& tool, const Json& arguments);  // with every argument, defaults filled in
};

const std::vector<Operation>& operations();
// Null for a name that is no operation.
const Operation* find_operation(const std::string& name);
// "reset, tx-only, ...", for messages.
std::string operation_names();

}  // namespace bthw::tool
