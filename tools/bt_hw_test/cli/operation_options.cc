// The operations' subcommands, made from the registry's rows: an option per argument that has
// one, of the argument's kind, and the row's limit options.
#include "cli/operation_options.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "controller/le_phy.h"
#include "plan/numbers.h"

namespace bthw::tool {

namespace {

using Kind = ArgumentKind;
using Parse = std::function<Json(const std::string&)>;

// The option of one argument: its text, as `parse` reads it, into `arguments` by the
// argument's name.
CLI::Option* add_parsed(CLI::App* app, const ArgumentSpec& argument, Json& arguments, Parse parse) {
  // The callback runs during parsing, after this function has returned, so it owns its key and
  // parser but refers to `arguments`, which must outlive the parse. An option not given leaves no
  // key at all, and the filling in of defaults relies on that.
  const std::string key = argument.name;
  return app->add_option_function<std::string>(
      argument.option.names,
      [&arguments, key, parse = std::move(parse)](const std::string& text) {
        arguments[key] = parse(text);
      },
      argument.option.help);
}

CLI::Option* add_argument_option(CLI::App* app, const ArgumentSpec& argument, Json& arguments,
                                 double max_seconds) {
  // The caller has already passed over arguments whose option names are null; a std::string can't
  // be made from a null pointer.
  const std::string names = argument.option.names;
  switch (argument.kind) {
    case Kind::kUnsigned:
    case Kind::kCount: {
      // An option maximum of 0 means that the command line sets no bound of its own, and the
      // argument's maximum applies.
      const std::uint64_t max = argument.option.max != 0 ? argument.option.max : argument.max;
      return add_parsed(app, argument, arguments,
                        [names, max](const std::string& text) {
                          std::string error;
                          const auto value = parse_unsigned(text, max, error);
                          if (!value) throw CLI::ValidationError(names, error);
                          return Json(*value);
                        })
          ->type_name(unsigned_type_name(max));
    }
    case Kind::kSeconds:
    case Kind::kPositiveSeconds:
    case Kind::kWindow: {
      // Only a window has a shortest length of its own; the other two kinds hand parse_seconds a
      // minimum of 0.
      const double min = argument.kind == Kind::kWindow ? kLeShortestWindowSeconds : 0;
      return add_parsed(app, argument, arguments,
                        [names, max_seconds, min](const std::string& text) {
                          std::string error;
                          const auto value = parse_seconds(text, max_seconds, error, min);
                          if (!value) throw CLI::ValidationError(names, error);
                          return Json(*value);
                        })
          ->type_name("SECONDS");
    }
    case Kind::kRate: {
      // CLI11 converts the number here, so add_parsed isn't used; PositiveNumber refuses 0 and
      // negatives before the value is stored.
      const std::string key = argument.name;
      return app
          ->add_option_function<double>(
              names, [&arguments, key](double value) { arguments[key] = value; },
              argument.option.help)
          ->type_name("PACKETS_PER_S")
          ->check(CLI::PositiveNumber);
    }
    case Kind::kPhy:
      return add_parsed(app, argument, arguments,
                        [names](const std::string& text) {
                          // Parsed only to check it: the text itself is stored, and check_window
                          // parses it again.
                          if (!parse_le_phy(text)) {
                            throw CLI::ValidationError(
                                names, "'" + text + "' is not a PHY: 1m, 2m, coded or coded-s2");
                          }
                          return Json(text);
                        })
          ->type_name("PHY");
    case Kind::kModulation:
      return add_parsed(app, argument, arguments,
                        [names](const std::string& text) {
                          if (text != "standard" && text != "stable") {
                            throw CLI::ValidationError(names, "'" + text +
                                                                  "' is not a modulation index: "
                                                                  "standard or stable");
                          }
                          // The word becomes a number, 1 for "stable" and 0 for "standard", in the
                          // same JSON type as the unsigned arguments.
                          return Json(static_cast<std::uint64_t>(text == "stable" ? 1 : 0));
                        })
          ->type_name("INDEX");
    case Kind::kLevel:
      break;
  }
  // Reached when a registry row gives an option to an argument of kind kLevel. It is thrown while
  // the commands are being set up, so such a row stops the tool at every start, whatever the
  // subcommand.
  throw std::logic_error(names + ": no command-line option of this kind of argument");
}

// A window no longer than the 16-bit count allows at the tester's packet interval.
void check_window(const Json& arguments, const std::string& name, const std::string& option) {
  // Runs before the defaults are filled in, so a PHY or length the user didn't give is missing
  // from `arguments` and the fallbacks here stand in.
  const auto phy = arguments.contains("phy")
                       ? parse_le_phy(arguments["phy"].get<std::string>()).value_or(LePhy::k1M)
                       : LePhy::k1M;
  const auto length = arguments.contains("length") ? arguments["length"].get<std::uint8_t>()
                                                   : kLeFirstGenerationLength;
  // The limit depends on the packet interval: at 625 us per packet, for example, 65536 packets
  // take 40.96 s, and a 16-bit count then starts again from 0.
  const std::int64_t interval = le_packet_interval_us(phy, length);
  const double longest = le_longest_window_seconds(interval);
  const double window = arguments[name].get<double>();
  if (window > longest) {
    throw CLI::ValidationError(
        option,
        text("%g s is longer than the largest accepted, %g s: at one packet per %lld us "
             "the 16-bit count wraps after %.2f s",
             window, longest, static_cast<long long>(interval), le_count_wrap_seconds(interval)));
  }
}

void add_operation_command(CLI::App& app, OperationCommands& commands,
                           OperationCommands::Command& command, double max_seconds) {
  const Operation& row = *command.row;
  auto* sub = app.add_subcommand(row.name, row.summary);
  std::vector<std::pair<const ArgumentSpec*, CLI::Option*>> options;
  for (const auto& argument : row.arguments) {
    if (argument.option.names == nullptr) continue;
    auto* option = add_argument_option(sub, argument, command.arguments, max_seconds);
    if (argument.option.required) option->required();
    options.emplace_back(&argument, option);
  }
  // A second pass, because an argument may exclude one that comes later in the row, whose option
  // must exist first. CLI11 makes an exclusion mutual, so naming it on one side is enough. `sent`
  // must also be complete before add_limit_options takes it.
  std::vector<CLI::Option*> sent;
  for (const auto& [argument, option] : options) {
    if (argument->tells_sent) sent.push_back(option);
    if (argument->excludes == nullptr) continue;
    for (const auto& [other, other_option] : options) {
      if (std::string(other->name) == argument->excludes) option->excludes(other_option);
    }
  }
  add_limit_options(sub, row, command.limits, sent);
  // Called after parsing, and only for the subcommand given. It checks and completes the arguments
  // but runs nothing: the operation is left in `commands` for the caller to start once it has a
  // Tool. `options` is copied, as the local ends with this function.
  sub->callback([&commands, &command, options] {
    Json& arguments = command.arguments;
    for (const auto& [argument, option] : options) {
      if (!*option) continue;
      if (argument->kind == Kind::kCount && arguments[argument->name] == 0) {
        throw CLI::ValidationError(option->get_name(), "0 packets gives no error rate");
      }
      if (argument->kind == Kind::kWindow) {
        check_window(arguments, argument->name, option->get_name());
      }
    }
    for (const auto& argument : command.row->arguments) {
      // What the user gave is kept. An argument with no default, or one marked until_stopped,
      // stays absent, so the row's run function must cope with a missing key.
      if (arguments.contains(argument.name) || !argument.default_value ||
          argument.option.until_stopped) {
        continue;
      }
      arguments[argument.name] = default_json(argument);
    }
    commands.limits = &command.limits;
    commands.operation = [&command](Tool& tool) {
      return command.row->run(tool, command.arguments);
    };
  });
}

// `words` wrapped at `width` columns, the lines after the first indented by `indent`.
std::string wrapped(const std::string& words, std::size_t first, std::size_t indent,
                    std::size_t width) {
  std::string out;
  // `first` is the width already taken by the text before the words. With first 4, indent 4 and
  // width 10, "abc de fg" puts "abc de" up to column 10; "fg" would reach 13, so it goes to a new
  // line after four blanks.
  std::size_t column = first;
  bool line_start = true;
  std::size_t at = 0;
  while (at < words.size()) {
    auto end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(at, end - at);
    // A word wider than the line is never broken: at a line's start it is written whole, past the
    // width.
    if (!line_start && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_start = true;
    }
    if (!line_start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_start = false;
    // After the last word this passes the end of the text, which ends the loop.
    at = end + 1;
  }
  return out;
}

}  // namespace

void add_operation_commands(CLI::App& app, OperationCommands& commands, double max_seconds) {
  for (const auto& row : operations()) {
    // The callbacks keep references to the element added here, and it keeps a pointer to its row.
    // Both must stay where they are until the operation has run, so the container may not move its
    // elements as it grows.
    commands.commands.push_back({&row, Json::object(), {}});
    add_operation_command(app, commands, commands.commands.back(), max_seconds);
  }
}

std::string operation_fields_help() {
  std::string out;
  for (const auto& row : operations()) {
    const std::string fields = row.json_fields;
    if (fields.empty()) continue;
    // The head's width serves as both first column and indent, so continued lines align under the
    // first field: "  le-rx: " gives 9.
    const std::string head = "  " + std::string(row.name) + ": ";
    out += head + wrapped(fields, head.size(), head.size(), 94) + "\n";
  }
  return out;
}

}  // namespace bthw::tool
