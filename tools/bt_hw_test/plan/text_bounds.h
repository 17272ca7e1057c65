// What a plan's text may be before the TOML parser reads it: at most 1 MiB of UTF-8, keys of a
// few dotted parts, values nested a few deep, and characters beyond ASCII only in string values
// and comments. The parser recurses on dotted parts and nesting, and it cannot classify every
// character where it looks for blanks (in keys, outside strings, after a line-ending backslash):
// this scan keeps both away from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bthw::tool {

inline constexpr std::size_t kMaxPlanBytes = 1 << 20;  // 1 MiB
inline constexpr int kMaxKeyParts = 16;                // a.b.c is 3
inline constexpr int kMaxNesting = 16;                 // arrays and inline tables in a value
inline constexpr std::size_t kMaxKeyBytes = 1024;      // of one key, its dots and quotes included

struct TextFault {
  std::uint32_t line;    // from 1
  std::uint32_t column;  // from 1, in characters
  std::string what;
};

// The first fault of `text` against those bounds, at its place; nullopt when the parser may
// have it. Text beyond kMaxPlanBytes is a fault where it begins.
std::optional<TextFault> check_plan_text(std::string_view text);

}  // namespace bthw::tool
