// Strict number parsing for the command line: no sign, no blanks, no silent truncation.
#include "plan/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bthw::tool {

namespace {

// Room for "0x", the 16 digits a 64-bit value can need, and the terminator; 255 comes out as
// "0xFF".
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string bits_of(std::uint64_t max) {
  if (max == 0xff) return "this 8-bit field";
  if (max == 0xffff) return "this 16-bit field";
  if (max == 0xffffffff) return "this 32-bit field";
  return "this value";
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max,
                                            std::string& error) {
  // A bare "0x" is too short to count as hex, so it is read as decimal and refused at its 'x'.
  const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = is_hex ? text.substr(2) : text;
  const unsigned base = is_hex ? 16 : 10;
  bool well_formed = !digits.empty();
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (is_hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (is_hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      well_formed = false;
      break;
    }
    // Tested before the multiplication, so a number that is too long is noticed instead of
    // wrapping. With max 255 in decimal, after "25" a digit 6 gives (255 - 6) / 10 = 24, and 25 >
    // 24 is too large; a digit 5 gives 25, which fits.
    if (value > (max - digit) / base) too_large = true;
    // The loop goes on after an overflow so that a bad character further on is still found: "999z"
    // for an 8-bit field is reported as not a number, not as too large.
    if (!too_large) value = value * base + digit;
  }
  if (!well_formed) {
    error = "'" + text + "' is not a number (decimal like 39, or hex like 0x27)";
    return std::nullopt;
  }
  if (too_large) {
    error = text + " does not fit " + bits_of(max) + ": the largest value is " +
            std::to_string(max) + " (" + hex(max) + ")";
    return std::nullopt;
  }
  return value;
}

std::optional<double> parse_seconds(const std::string& text, double max, std::string& error,
                                    double min) {
  char* end = nullptr;
  errno = 0;
  const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  // strtod alone would also take "1e3", "inf", "-1", "0x10" and leading blanks; this filter keeps
  // them out.
  const bool digits_only =
      !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
  // "1.2.3" passes the filter, but strtod stops at the second point, so *end is not the
  // terminator. A lone "." converts nothing and is refused the same way.
  if (!digits_only || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(value)) {
    error = "'" + text + "' is not a number of seconds (like 2 or 0.5)";
    return std::nullopt;
  }
  char limit[32];
  if (value > max) {
    std::snprintf(limit, sizeof limit, "%g", max);
    error = text + " s is longer than the largest accepted, " + limit + " s";
    return std::nullopt;
  }
  if (value < min) {
    std::snprintf(limit, sizeof limit, "%g", min);
    error = text + " s is shorter than the smallest accepted, " + limit + " s";
    return std::nullopt;
  }
  return value;
}

const char* unsigned_type_name(std::uint64_t max) {
  return max <= 0xff ? "0..0xFF" : max <= 0xffff ? "0..0xFFFF" : "0..0xFFFFFFFF";
}

CLI::Option* add_seconds(CLI::App* app, const std::string& name, double& target, double max,
                         const std::string& help, double min) {
  // The callback holds `target` by reference, so the variable must outlive the app's parsing. On a
  // bad value it throws before the assignment and the target keeps its default.
  auto* option = app->add_option_function<std::string>(
      name,
      [&target, max, min, name](const std::string& text) {
        std::string error;
        const auto value = parse_seconds(text, max, error, min);
        if (!value) throw CLI::ValidationError(name, error);
        target = *value;
      },
      help);
  return option->type_name("SECONDS");
}

}  // namespace bthw::tool
