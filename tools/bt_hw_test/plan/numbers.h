// Numbers as the command line and plans write them: unsigned integers in decimal or 0x hex that
// must fit their field, and durations in seconds.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace bthw::tool {

// The value of `text` when it is a decimal or 0x-hex number of at most `max`; otherwise
// nullopt, with the reason in `error`.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max,
                                            std::string& error);

// Seconds: decimal digits with at most one point, from `min` up to `max`.
std::optional<double> parse_seconds(const std::string& text, double max, std::string& error,
                                    double min = 0);

// The type name an option of at most `max` shows in the help: "0..0xFF".
const char* unsigned_type_name(std::uint64_t max);

// An option that stores an unsigned number of at most `max` into `target`; a value that does
// not fit is a usage error, never cut to the field.
template <typename T>
CLI::Option* add_unsigned(CLI::App* app, const std::string& name, T& target, std::uint64_t max,
                          const std::string& help) {
  auto* option = app->add_option_function<std::string>(
      name,
      [&target, max, name](const std::string& text) {
        std::string error;
        const auto value = parse_unsigned(text, max, error);
        if (!value) throw CLI::ValidationError(name, error);
        target = static_cast<T>(*value);
      },
      help);
  return option->type_name(unsigned_type_name(max));
}

// An option of seconds, from `min` up to `max`.
CLI::Option* add_seconds(CLI::App* app, const std::string& name, double& target, double max,
                         const std::string& help, double min = 0);

}  // namespace bthw::tool
