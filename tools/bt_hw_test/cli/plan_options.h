// The `plan FILE` and `run` subcommands: options that adjust a plan's steps, and the reading of
// the plan (the shipped default plan for `run`) before any controller is opened.
#pragma once

#include <CLI/CLI.hpp>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan/plan.h"

namespace bthw::tool {

struct PlanCommand {
  CLI::App* plan = nullptr;
  CLI::App* run = nullptr;
  CLI::App* station = nullptr;        // the operator's station, which runs the plan once per unit
  std::string file;                   // plan FILE, station FILE
  std::optional<std::string> limits;  // --limits FILE: a product variant's limits
  bool check_only = false;  // --check: read and check the plan, list its steps, run nothing
  // Command-line settings over the plan's own: each sets an argument on every step whose
  // operation has it (the registry's over_plan options), --channels every LE step's channels.
  struct Override {
    OverrideSpec option;  // its names and help, as the registry gives them
    std::vector<std::pair<const Operation*, const ArgumentSpec*>> arguments;
    std::optional<Json> value;
  };
  std::deque<Override> overrides;  // a deque: the options' callbacks hold on to its elements
  std::optional<std::vector<std::uint8_t>> channels;
  tester::Choice tester;    // --tester, --tester-address, --tester-profile over the plan's
  std::string tester_lock;  // --tester-lock: a tester a station's fixtures share
  Plan loaded;
};

void add_plan_commands(CLI::App& app, PlanCommand& command, double max_seconds);
// plan or run, the subcommands that run a plan here.
bool plan_chosen(const PlanCommand& command);

// Where `run` finds its plan: plans/default.toml as installed beside the tool.
std::string default_plan_path();

// Reads and checks the chosen plan (station's too), applies the command-line settings and puts
// the --limits file over it; on a fault prints every message on stderr and returns false (exit
// status 2).
bool prepare_plan(PlanCommand& command, std::vector<std::string>& faults);

// --check: prints the steps the plan would run, one per line; the exit status is 0.
int list_plan(const PlanCommand& command);

}  // namespace bthw::tool
