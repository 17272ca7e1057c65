// Serials split into lines and checked: UTF-8 without control characters, the plan's pattern.
#include "line/serials.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace bthw::tool::line {

namespace {

// The length of the UTF-8 sequence at `text[at]`, or 0 when it is not one (overlong forms,
// surrogates and values beyond U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t value = 0;
  // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1fU;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0fU;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07U;
  } else {
    return 0;
  }
  // Checked before the loop, so that a sequence cut off at the end is never read past the text.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0U) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3fU);
  }
  // Indexed by sequence length. E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED
  // A0 80 decodes to 0xD800, a surrogate.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  return length;
}

// C0 controls, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F in UTF-8).
bool is_control(std::string_view text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead < 0x20 || lead == 0x7f;
  return length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

std::string hex(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  return text;
}

}  // namespace

// The unfinished line stays in `current_` between calls, so "ab\r" in one read and "\n" in the
// next still give "ab".
void LineSplitter::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') {
      if (!current_.too_long && !current_.text.empty() && current_.text.back() == '\r') {
        current_.text.pop_back();
      }
      done_.push_back(std::move(current_));
      current_ = Line{};
      continue;
    }
    // One byte beyond the limit is kept, leaving room for the '\r' after a serial of exactly 256
    // bytes. A 257-byte line without '\r' is stored unmarked and refused by its size; the 258th
    // byte sets the mark.
    if (current_.text.size() < kMaxSerialBytes + 1) {
      current_.text += c;
    } else {
      current_.too_long = true;
    }
  }
}

// Leaves `done_` empty, so each line is handed out once.
std::vector<LineSplitter::Line> LineSplitter::take() { return std::exchange(done_, {}); }

std::optional<LineSplitter::Line> LineSplitter::finish() {
  if (current_.text.empty() && !current_.too_long) return std::nullopt;
  // back() is valid here: a line not marked too long has text, or the line above would have
  // returned.
  if (!current_.too_long && current_.text.back() == '\r') current_.text.pop_back();
  return std::exchange(current_, Line{});
}

SerialCheck::SerialCheck(const std::optional<std::string>& pattern) {
  if (!pattern) return;
  pattern_ = *pattern;
  // Throws std::regex_error on a pattern that does not compile. Without a pattern `regex_` stays
  // empty and refusal() skips the match.
  regex_.emplace(*pattern, std::regex::ECMAScript);
}

std::string SerialCheck::refusal(const LineSplitter::Line& line) const {
  const std::string& serial = line.text;
  if (line.too_long || serial.size() > kMaxSerialBytes) {
    return "longer than " + std::to_string(kMaxSerialBytes) + " bytes";
  }
  // `at` counts from 0 and moves by whole sequences; the messages count bytes from 1.
  for (std::size_t at = 0; at < serial.size();) {
    const std::size_t length = utf8_length(serial, at);
    if (length == 0) {
      return "byte " + std::to_string(at + 1) + " (" + hex(static_cast<unsigned char>(serial[at])) +
             ") is not UTF-8";
    }
    if (is_control(serial, at, length)) {
      // Shows the last byte of the sequence: C2 85 is reported as \x85, at the position of its C2.
      return "holds a control character (" +
             hex(static_cast<unsigned char>(serial[at + length - 1])) + ") at byte " +
             std::to_string(at + 1);
    }
    at += length;
  }
  // Matching itself can throw when a pattern needs too much work or stack; that refuses this
  // serial instead of ending the station.
  try {
    if (regex_ && !std::regex_match(serial, *regex_)) {
      return "does not match the plan's pattern " + pattern_;
    }
  } catch (const std::regex_error&) {
    return "is too complex to match against the plan's pattern " + pattern_;
  }
  return {};
}

std::string printable(std::string_view serial) {
  std::string shown;
  for (std::size_t at = 0; at < serial.size();) {
    const std::size_t length = utf8_length(serial, at);
    if (length == 0 || is_control(serial, at, length)) {
      // An invalid byte is escaped alone and the scan resumes at the next one, so valid text after
      // it stays readable. A C1 control has both bytes escaped: C2 85 becomes \xC2\x85.
      for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i) {
        shown += hex(static_cast<unsigned char>(serial[at + i]));
      }
      at += length == 0 ? 1 : length;
      continue;
    }
    shown.append(serial.substr(at, length));
    at += length;
  }
  return shown;
}

}  // namespace bthw::tool::line
