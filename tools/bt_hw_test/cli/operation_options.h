// The subcommands of the library's operations (reset, tx-only, nonsignal-rx, test-mode, inquiry,
// le-tx, le-rx): their options, and the operation and limit options that the chosen one sets.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>

#include "cli/op_limits.h"
#include "controller/operations.h"

namespace bthw::tool {

struct OperationCommands {
  OperationCommands() = default;
  // The options' callbacks hold on to its members.
  OperationCommands(const OperationCommands&) = delete;
  OperationCommands& operator=(const OperationCommands&) = delete;

  std::function<Result(Tool&)> operation;  // the chosen subcommand's
  OpLimits* limits = &no_limits;           // the chosen subcommand's limit options, if any

  TxOnlyArgs tx;
  NonSignalRxArgs rx;
  TestModeArgs dut;
  InquiryArgs inq;
  LeTxArgs le_t;
  LeRxArgs le_r;
  std::uint32_t expected = 0;
  double expected_rate = 0;
  double window = 0;
  OpLimits no_limits;
  OpLimits le_rx_limits;
  OpLimits inquiry_limits;
};

// Adds the subcommands to `app`; durations are accepted up to `max_seconds`.
void add_operation_commands(CLI::App& app, OperationCommands& commands, double max_seconds);

}  // namespace bthw::tool
