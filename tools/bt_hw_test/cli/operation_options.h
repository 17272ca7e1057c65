// The subcommands of the library's operations, one per row of the registry: their options, and
// the operation and limit options that the chosen one sets.
#pragma once

#include <CLI/CLI.hpp>
#include <deque>
#include <functional>
#include <string>

#include "cli/op_limits.h"
#include "controller/registry.h"

namespace bthw::tool {

struct OperationCommands {
  OperationCommands() = default;
  // The options' callbacks hold on to its members.
  OperationCommands(const OperationCommands&) = delete;
  OperationCommands& operator=(const OperationCommands&) = delete;

  std::function<Result(Tool&)> operation;  // the chosen subcommand's
  OpLimits* limits = &no_limits;           // the chosen subcommand's limit options, if any

  // One subcommand: the arguments its options gave, by their plan names, and its limits.
  struct Command {
    const Operation* row = nullptr;
    Json arguments = Json::object();
    OpLimits limits;
  };
  std::deque<Command> commands;  // a deque: the callbacks hold on to its elements
  OpLimits no_limits;
};

// Adds the subcommands to `app`; durations are accepted up to `max_seconds`.
void add_operation_commands(CLI::App& app, OperationCommands& commands, double max_seconds);

// What each operation's JSON line holds beyond every result's fields, a line per operation (or
// more, wrapped), for --help.
std::string operation_fields_help();

}  // namespace bthw::tool
