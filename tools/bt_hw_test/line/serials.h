// Serials as a barcode scanner types them: one per line, each checked before a unit is run.
#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace bthw::tool::line {

// Longest serial taken; a longer line is refused whole.
inline constexpr std::size_t kMaxSerialBytes = 256;

// Cuts what arrives on stdin into lines ending in "\n" or "\r\n", however it is split into reads.
// A line that grows beyond kMaxSerialBytes is kept only as far as that (and marked too long), so
// that a stream without line ends costs no memory.
class LineSplitter {
 public:
  struct Line {
    std::string text;
    bool too_long = false;
  };
  void feed(std::string_view bytes);
  // The lines completed so far, in order.
  std::vector<Line> take();
  // At the end of input: the last line when it had no line end.
  std::optional<Line> finish();

 private:
  Line current_;
  std::vector<Line> done_;
};

// The plan's [unit] pattern (ECMAScript, matched whole), and the bytes no serial may hold.
class SerialCheck {
 public:
  SerialCheck() = default;
  // `pattern` must compile (the plan reader checks it).
  explicit SerialCheck(const std::optional<std::string>& pattern);
  // Why `serial` is refused, or "" when it is taken.
  std::string refusal(const LineSplitter::Line& line) const;

 private:
  std::optional<std::regex> regex_;
  std::string pattern_;
};

// A serial as it may be printed: control characters and bytes that are not UTF-8 as \xNN.
std::string printable(std::string_view serial);

}  // namespace bthw::tool::line
