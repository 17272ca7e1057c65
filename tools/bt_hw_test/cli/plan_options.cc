// Options of the plan subcommands and the default plan's place.
#include "cli/plan_options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "plan/numbers.h"
#include "record/visible.h"

namespace bthw::tool {

namespace {

// An option of seconds (or another positive figure) into `target`; `positive` refuses 0.
CLI::Option* add_figure(CLI::App* app, const std::string& name, std::optional<Json>& target,
                        double max, bool positive, const std::string& type,
                        const std::string& help) {
  // The value is taken as text so that parse_seconds sets the accepted forms and the bound. The
  // callback writes through a reference to `target` while the command line is parsed, so `target`
  // must neither move nor be destroyed before then.
  return app
      ->add_option_function<std::string>(
          name,
          [&target, name, max, positive, type](const std::string& value) {
            std::string error;
            const auto figure = parse_seconds(value, max, error);
            // The wording of parse_seconds is kept for durations alone; with a RATE, whatever it
            // objected to is said as "'abc' is not a number".
            if (!figure && type != "SECONDS") error = "'" + value + "' is not a number";
            if (!figure) throw CLI::ValidationError(name, error);
            // Checked apart from the parse because 0 is a fair value for some arguments: with
            // `positive` false it is stored like any other.
            if (positive && *figure <= 0) throw CLI::ValidationError(name, "must be above 0");
            target = *figure;
          },
          help)
      ->type_name(type);
}

// An unsigned option of at most `max` into `target`; `positive` refuses 0.
CLI::Option* add_count(CLI::App* app, const std::string& name, std::optional<Json>& target,
                       std::uint64_t max, bool positive, const std::string& help) {
  // Text again, and the same hold on `target` as in add_figure; here parse_unsigned words the
  // refusal of a bad or too large number, and the type shown in the help is derived from `max`.
  return app
      ->add_option_function<std::string>(
          name,
          [&target, name, max, positive](const std::string& value) {
            std::string error;
            const auto number = parse_unsigned(value, max, error);
            if (!number) throw CLI::ValidationError(name, error);
            if (positive && *number == 0) throw CLI::ValidationError(name, "must be above 0");
            target = *number;
          },
          help)
      ->type_name(unsigned_type_name(max));
}

// The option of one override, of its arguments' kind.
CLI::Option* add_override(CLI::App* app, PlanCommand::Override& over, double max_seconds) {
  std::vector<std::string> ops;
  for (const auto& [row, argument] : over.arguments) ops.emplace_back(row->name);
  std::string help = over.option.help;
  // One help text serves an option however many operations share it: its first {} gives way to
  // their names. A help without {} is left as it is.
  if (const auto at = help.find("{}"); at != std::string::npos) {
    help.replace(at, 2, listed(ops, "and"));
  }
  const std::string names = over.option.names;
  // The first argument decides the kind and the bound for all that share the option, so rows
  // naming the same option should agree on both. front() is sound because collect_overrides adds
  // an argument to each override it creates.
  const ArgumentSpec& argument = *over.arguments.front().second;
  switch (argument.kind) {
    // Both kinds are bounded by the row's own max; kUnsigned accepts 0 and kCount refuses it.
    case ArgumentKind::kUnsigned:
    case ArgumentKind::kCount:
      return add_count(app, names, over.value, argument.max, argument.kind == ArgumentKind::kCount,
                       help);
    // The bound here is the caller's max_seconds, not the row's max. Only kSeconds accepts 0; a
    // kPositiveSeconds or kWindow argument must be above it.
    case ArgumentKind::kSeconds:
    case ArgumentKind::kPositiveSeconds:
    case ArgumentKind::kWindow:
      return add_figure(app, names, over.value, max_seconds,
                        argument.kind != ArgumentKind::kSeconds, "SECONDS", help);
    case ArgumentKind::kRate:
      return add_figure(app, names, over.value, 1e6, true, "RATE", help);
    // These kinds have no option form, so a registry row that gives one of them an over_plan name
    // throws below as soon as the subcommands are built, whether or not the option is used.
    case ArgumentKind::kPhy:
    case ArgumentKind::kModulation:
    case ArgumentKind::kLevel:
      break;
  }
  throw std::logic_error(names + ": no plan option of this kind of argument");
}

// The overrides the registry's rows name, in the order of their first argument.
void collect_overrides(PlanCommand& command) {
  // The addresses of rows and arguments are kept in the overrides, so the registry must outlive
  // the command and stay in place.
  for (const auto& row : operations()) {
    for (const auto& argument : row.arguments) {
      if (argument.over_plan.names == nullptr) continue;
      auto same = std::find_if(command.overrides.begin(), command.overrides.end(),
                               [&](const PlanCommand::Override& over) {
                                 // Compared as text, since two rows may spell the same option in
                                 // separate string literals with different addresses.
                                 return std::string(over.option.names) == argument.over_plan.names;
                               });
      // The first row to name an option creates its override and later ones join it: two rows with
      // the same names give one override with two arguments. push_back invalidates a deque's
      // iterators, so `same` is taken anew.
      if (same == command.overrides.end()) {
        command.overrides.push_back({argument.over_plan, {}, std::nullopt});
        same = command.overrides.end() - 1;
      }
      same->arguments.emplace_back(&row, &argument);
    }
  }
}

// Runs once for `plan` and once for `run` on the same command, so the options of both write to the
// same fields and apply() need not ask which subcommand was chosen.
void add_overrides(CLI::App* app, PlanCommand& command, double max_seconds) {
  // Exclusions wait for a second pass because an option can exclude one that is added after it.
  std::vector<std::pair<const PlanCommand::Override*, CLI::Option*>> added;
  for (auto& over : command.overrides) {
    added.emplace_back(&over, add_override(app, over, max_seconds));
  }
  // An argument that stands in for another: their options exclude each other.
  for (const auto& [over, option] : added) {
    const char* excludes = over->arguments.front().second->excludes;
    if (excludes == nullptr) continue;
    for (const auto& [other, other_option] : added) {
      // `excludes` holds an argument's plan name, not an option's, so it is looked up by the
      // argument; CLI11 then enforces the exclusion in both directions.
      if (std::string(other->arguments.front().second->name) == excludes) {
        option->excludes(other_option);
      }
    }
  }
  app->add_option_function<std::string>(
         "--channels",
         [&command](const std::string& value) {
           std::string error;
           const auto channels = parse_channels(value, error);
           if (!channels) throw CLI::ValidationError("--channels", error);
           command.channels = *channels;
         },
         "Channels of every LE step: 0,19,39 or 0-39")
      ->type_name("LIST");
  app->add_flag("--check", command.check_only,
                "Check the plan and list the steps it would run, without opening a controller");
  app->add_option_function<std::string>(
         "--tester",
         [&command](const std::string& value) {
           const auto kind = tester::parse_kind(value);
           if (!kind) {
             throw CLI::ValidationError(
                 "--tester", "'" + value + "' is not a tester; accepted: " + tester::kKindNames);
           }
           command.tester.kind = *kind;
         },
         "The RF tester, over the plan's [tester] kind: sim (the default with the simulator), "
         "scpi, command or none (the default otherwise); scpi and command take the rest of "
         "their settings from the plan, a scpi tester's unless --tester-address and "
         "--tester-profile give them")
      ->type_name("KIND");
  app->add_option_function<std::string>(
         "--tester-address",
         [&command](const std::string& value) { command.tester.address = value; },
         "A scpi tester's address, over the plan's [tester] address")
      ->type_name("tcp:HOST:PORT");
  app->add_option_function<std::string>(
         "--tester-profile",
         [&command](const std::string& value) { command.tester.profile = value; },
         "A scpi tester's profile, over the plan's [tester] profile")
      ->type_name("FILE");
  // Left empty without the option, which attach_tester takes as no sharing of the tester.
  app->add_option("--tester-lock", command.tester_lock,
                  "A lock file held for each step that uses the tester and around every "
                  "other call to it, so that other tools (a station's fixtures) share the "
                  "tester one at a time")
      ->type_name("FILE");
}

// Changes the loaded steps themselves, before they are expanded, so a changed sweep carries
// through to every step made from it.
void apply(PlanCommand& command) {
  for (auto& step : command.loaded.steps) {
    Json& arguments = step.arguments;
    const Operation* row = find_operation(step.op);
    if (row == nullptr) continue;
    if (row->swept_channel && command.channels) {
      // The channel can stand as a sweep or as a fixed argument, and both must go before the new
      // sweep is put in. With --channels 0,39 a step with channel = 19 loses that argument and
      // gets a channel sweep of 0 and 39.
      std::erase_if(step.sweeps, [](const Sweep& sweep) { return sweep.key == "channel"; });
      arguments.erase("channel");
      Sweep sweep{"channel", {}};
      for (const auto channel : *command.channels) sweep.values.emplace_back(channel);
      step.sweeps.insert(step.sweeps.begin(), sweep);
    }
    for (const auto& over : command.overrides) {
      if (!over.value) continue;
      for (const auto& [of, argument] : over.arguments) {
        // Rows are compared by address, which holds as long as find_operation points into the same
        // table that collect_overrides walked.
        if (of != row) continue;
        // Given, it takes the place of the argument it excludes, or of the one excluding it.
        if (argument->excludes != nullptr) arguments.erase(argument->excludes);
        // An exclusion is written on one argument only, so the other direction needs this search:
        // if x excludes y, an override of y finds x here and removes it.
        for (const auto& other : row->arguments) {
          if (other.excludes != nullptr && std::string(other.excludes) == argument->name) {
            arguments.erase(other.name);
          }
        }
        arguments[argument->name] = *over.value;
      }
    }
  }
}

}  // namespace

// The overrides are collected first, since the options are built from them and keep references to
// their values. Call it once per command: a second call would add every argument to its override
// again.
void add_plan_commands(CLI::App& app, PlanCommand& command, double max_seconds) {
  collect_overrides(command);
  command.plan = app.add_subcommand(
      "plan",
      "Runs a test plan (TOML): steps with sweeps, repeats and limits; one verdict per step (the "
      "default plan: " +
          default_plan_path() + ")");
  command.plan->add_option("FILE", command.file, "The plan file")->required();
  add_overrides(command.plan, command, max_seconds);
  command.run = app.add_subcommand(
      "run", "Runs the shipped default plan (" + default_plan_path() +
                 "): reset, the classic RF tests, an LE sweep, an inquiry and test mode, each "
                 "judged against its limits");
  add_overrides(command.run, command, max_seconds);
  // `station` gets no overrides, so its steps run as the plan has them; it shares FILE with
  // `plan`, and --limits with both others.
  command.station = app.add_subcommand(
      "station",
      "The operator's station: serials from stdin, one per line, each unit tested with the plan "
      "on the next free fixture, side by side, retested as the plan's [retest] says; a summary "
      "at the end of input");
  command.station->add_option("FILE", command.file, "The plan file")->required();
  for (auto* app_running : {command.plan, command.run, command.station}) {
    app_running
        ->add_option("--limits", command.limits,
                     "A product variant's limits over the plan's: [[limits]] rows of step (a "
                     "name or a glob), measurement and min, max, marginal_min, marginal_max or "
                     "equals")
        ->type_name("FILE");
  }
}

// Needs add_plan_commands to have set `plan`. A parsed `station` gives false.
bool plan_chosen(const PlanCommand& command) {
  return command.plan->parsed() || (command.run != nullptr && command.run->parsed());
}

std::string default_plan_path() {
  // With the error code, a failed read of the link does not throw; the path is then taken from the
  // working directory.
  std::error_code error;
  const auto tool = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path bin = error ? std::filesystem::path(".") : tool.parent_path();
  // Normalizing works on the text alone, so /a/bin/../b/default.toml becomes /a/b/default.toml and
  // the file need not exist.
  return (bin / BTHW_PLAN_DIR_FROM_BIN / "default.toml").lexically_normal().string();
}

bool prepare_plan(PlanCommand& command, std::vector<std::string>& errors) {
  const std::string path =
      command.run != nullptr && command.run->parsed() ? default_plan_path() : command.file;
  if (!read_plan(path, command.loaded, errors)) {
    for (const auto& error : errors) std::fprintf(stderr, "%s\n", record::visible(error).c_str());
    std::fprintf(stderr, "bt-hw-test: the plan %s was not run: %zu fault%s\n", path.c_str(),
                 errors.size(), errors.size() == 1 ? "" : "s");
    return false;
  }
  // The tester options are merged only when one was given; an empty answer from tester::choose
  // means they fit the plan's settings.
  if (command.tester.any()) {
    if (const auto why =
            tester::choose(command.loaded.tester, command.tester, tester::kOptionNames);
        !why.empty()) {
      std::fprintf(stderr, "bt-hw-test: %s\n", why.c_str());
      return false;
    }
  }
  command.loaded.tester.lock_path = command.tester_lock;
  // The checks below judge the plan as it will run, so they must follow this: --channels can
  // lengthen a sweep past the step bound, and changed steps can end up sharing a name.
  apply(command);
  if (const auto* step = first_step_beyond_bound(command.loaded)) {
    std::fprintf(stderr,
                 "bt-hw-test: with --channels the plan %s runs more than %zu steps from its step "
                 "at line %d on; accepted: at most %zu\n",
                 path.c_str(), kMaxPlannedSteps, step->line, kMaxPlannedSteps);
    return false;
  }
  if (const auto twice = duplicate_name(command.loaded)) {
    errors.push_back(text("the command line gives the steps at lines %d and %d one name, \"%s\"",
                          twice->first->line, twice->again->line, twice->name.c_str()));
    std::fprintf(stderr, "bt-hw-test: the plan %s was not run: %s\n", path.c_str(),
                 errors.back().c_str());
    return false;
  }
  // Read last, against the steps as the command line left them.
  if (command.limits && !read_limits(*command.limits, command.loaded, errors)) {
    for (const auto& error : errors) std::fprintf(stderr, "%s\n", error.c_str());
    std::fprintf(stderr, "bt-hw-test: the plan %s was not run: the limits %s have %zu fault%s\n",
                 path.c_str(), command.limits->c_str(), errors.size(),
                 errors.size() == 1 ? "" : "s");
    return false;
  }
  return true;
}

int list_plan(const PlanCommand& command) {
  // One entry per step that would run, sweeps spread out; its operation is read from the plan's
  // step it came from.
  const auto planned = expand(command.loaded);
  std::printf("%s: %s, %zu step%s\n", command.loaded.file.c_str(), command.loaded.name.c_str(),
              planned.size(), planned.size() == 1 ? "" : "s");
  for (const auto& step : planned) {
    std::printf("  %s: %s %s\n", step.name.c_str(), step.step->op.c_str(),
                record::json_text(step.arguments).c_str());
  }
  return 0;
}

}  // namespace bthw::tool
