// One pass over a plan's text: UTF-8 decoded and checked character by character, with just
// enough of TOML's syntax (comments, the four kinds of string, keys, headers, arrays and inline
// tables) to know where a key is and how deep a value nests.
#include "plan/text_bounds.h"

#include <cstdio>

namespace bthw::tool {
namespace {

struct Place {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

std::string hex_byte(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return at_ >= text_.size(); }
  // The byte at the cursor; 0 at the end.
  unsigned char byte(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? static_cast<unsigned char>(text_[at_ + ahead]) : 0;
  }
  bool starts(std::string_view part) const { return text_.substr(at_).starts_with(part); }
  std::size_t offset() const { return at_; }
  Place place() const { return place_; }
  const std::optional<TextFault>& fault() const { return fault_; }

  // Takes one character; false, with the fault, when its bytes are not UTF-8.
  bool take() {
    std::uint32_t code = 0;
    const std::size_t length = decode(code);
    if (length == 0) {
      set_fault(place_, "byte " + hex_byte(byte()) + " is not UTF-8; a plan is UTF-8 text");
      return false;
    }
    last_ = code;
    at_ += length;
    if (code == '\n') {
      ++place_.line;
      place_.column = 1;
    } else {
      ++place_.column;
    }
    return true;
  }
  std::uint32_t last() const { return last_; }

  void set_fault(Place where, std::string what) {
    if (!fault_) fault_ = TextFault{where.line, where.column, std::move(what)};
  }

 private:
  // The length of the character at the cursor and its code point, or 0 for bytes that are not
  // one: a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short.
  std::size_t decode(std::uint32_t& code) const {
    const unsigned char lead = byte();
    if (lead < 0x80) {
      code = lead;
      return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0f;
      if (lead == 0xe0) low = 0xa0;   // overlong below
      if (lead == 0xed) high = 0x9f;  // surrogates above
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07;
      if (lead == 0xf0) low = 0x90;   // overlong below
      if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF above
    } else {
      return 0;
    }
    if (at_ + length > text_.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned char next = byte(i);
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
      code = (code << 6) | (next & 0x3f);
    }
    return length;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Place place_;
  std::uint32_t last_ = 0;
  std::optional<TextFault> fault_;
};

std::string code_point(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
  return text;
}

// Takes a character that is not ASCII where the parser classifies each character (outside
// strings and comments, in keys, after a line-ending backslash): a fault either way.
void refuse_non_ascii(Scanner& scan, const std::string& where_text) {
  const Place where = scan.place();
  if (!scan.take()) return;
  scan.set_fault(
      where, "character " + code_point(scan.last()) + " " + where_text + "; accepted there: ASCII");
}

constexpr const char* kOutside = "outside a string or comment";

enum class StringEnd { kClosed, kOpen, kFault };

// From the opening quote: a basic ("...", """...""") or literal ('...', '''...''') string,
// in a key when `key`. kOpen: it runs to the end of its line or of the text, which the parser
// reports.
StringEnd scan_string(Scanner& scan, bool key) {
  const unsigned char quote = scan.byte();
  const std::string triple(3, static_cast<char>(quote));
  const bool multi_line = scan.starts(triple);
  for (int i = 0; i < (multi_line ? 3 : 1); ++i) scan.take();
  while (!scan.done()) {
    const unsigned char c = scan.byte();
    if (!multi_line && c == '\n') return StringEnd::kOpen;
    if (c == quote && (!multi_line || scan.starts(triple))) {
      for (int i = 0; i < (multi_line ? 3 : 1); ++i) scan.take();
      // """a"""" ends with a quote of its own; at most two are content.
      for (int i = 0; multi_line && i < 2 && scan.byte() == quote; ++i) scan.take();
      return StringEnd::kClosed;
    }
    if (quote == '"' && c == '\\') {
      scan.take();
      // The parser classifies the character after every backslash, which is an escape only
      // when it is ASCII.
      if (scan.byte() >= 0x80) {
        refuse_non_ascii(scan, "after a backslash");
        return StringEnd::kFault;
      }
      std::size_t blank = 0;
      while (scan.byte(blank) == ' ' || scan.byte(blank) == '\t') ++blank;
      const bool line_end =
          multi_line &&
          (scan.byte(blank) == '\n' || (scan.byte(blank) == '\r' && scan.byte(blank + 1) == '\n'));
      if (line_end) {
        // The parser skips the blanks and line ends after it, looking at each character.
        while (scan.byte() == ' ' || scan.byte() == '\t' || scan.byte() == '\r' ||
               scan.byte() == '\n') {
          scan.take();
        }
        if (scan.byte() >= 0x80) {
          refuse_non_ascii(scan, "first after a line-ending backslash");
          return StringEnd::kFault;
        }
        continue;
      }
      if (scan.done()) return StringEnd::kOpen;
    }
    if (key && scan.byte() >= 0x80) {
      refuse_non_ascii(scan, "in a quoted key");
      return StringEnd::kFault;
    }
    if (!scan.take()) return StringEnd::kFault;
  }
  return StringEnd::kOpen;
}

// Where the byte at `offset` is, counting a character for each byte that does not continue one.
Place place_of(std::string_view text, std::size_t offset) {
  Place place;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++place.line;
      place.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++place.column;
    }
  }
  return place;
}

}  // namespace

std::optional<TextFault> check_plan_text(std::string_view text) {
  if (text.size() > kMaxPlanBytes) {
    const Place where = place_of(text, kMaxPlanBytes);
    return TextFault{where.line, where.column,
                     "the plan goes on past " + std::to_string(kMaxPlanBytes) +
                         " bytes here; accepted: a plan of at most 1 MiB"};
  }
  Scanner scan(text);
  if (scan.starts("\xEF\xBB\xBF")) scan.take();  // a byte order mark
  bool expect_key = true;  // else a value, or what follows a table header on its line
  bool header = false;
  bool line_start = true;
  bool in_key = false;
  // A quote opens a string only where a key part or a value begins; inside a bare word the
  // parser reads it, and what follows, as part of the word.
  bool token_start = true;
  Place key_start;
  int parts = 0;
  std::size_t key_bytes = 0;
  std::string open;  // the arrays ('[') and inline tables ('{') the cursor is in
  const auto key_byte = [&](Place where, std::size_t count, bool dot) {
    if (!in_key) {
      in_key = true;
      key_start = where;
      parts = 1;
      key_bytes = 0;
    }
    if (dot && ++parts > kMaxKeyParts) {
      scan.set_fault(key_start, "a key of more than " + std::to_string(kMaxKeyParts) +
                                    " dotted parts; accepted: at most " +
                                    std::to_string(kMaxKeyParts));
    }
    key_bytes += count;
    if (key_bytes > kMaxKeyBytes) {
      scan.set_fault(key_start, "a key longer than " + std::to_string(kMaxKeyBytes) +
                                    " bytes; accepted: at most " + std::to_string(kMaxKeyBytes));
    }
  };
  while (!scan.done() && !scan.fault()) {
    const Place here = scan.place();
    const unsigned char c = scan.byte();
    if (c == '#') {
      while (!scan.done() && scan.byte() != '\n' && scan.take()) {
      }
      continue;
    }
    if ((c == '"' || c == '\'') && token_start) {
      line_start = false;
      token_start = false;
      const std::size_t before = scan.offset();
      if (scan_string(scan, expect_key) != StringEnd::kClosed) break;
      if (expect_key) key_byte(here, scan.offset() - before, false);
      continue;
    }
    if (c >= 0x80) {
      refuse_non_ascii(scan, kOutside);
      break;
    }
    // The parser may read on past a control character, classifying what follows.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      scan.set_fault(here, "control character " + code_point(c) + " " + kOutside +
                               "; accepted there: tab, line ends and printable ASCII");
      break;
    }
    scan.take();
    if (c == '\n') {
      line_start = true;
      if (open.empty()) {
        expect_key = true;
        header = false;
        in_key = false;
        token_start = true;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool first_on_line = line_start;
    line_start = false;
    // Inside a bare word ("0[") a bracket is part of the word, as the parser reads it.
    const bool at_token = token_start;
    token_start = ((c == '[' || c == '{') && at_token) || c == ',' ||
                  (expect_key && (c == '.' || c == '=' || c == '[' || c == '{'));
    if (expect_key) {
      if (first_on_line && open.empty() && !in_key && c == '[') {
        header = true;
        if (scan.byte() == '[') scan.take();
      } else if ((c == '=' && !header) || (c == ']' && header)) {
        expect_key = false;
        in_key = false;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();  // {} or a trailing comma
        expect_key = false;
        in_key = false;
      } else {
        key_byte(here, 1, c == '.');
      }
      continue;
    }
    if ((c == '[' || c == '{') && at_token) {
      if (open.size() >= static_cast<std::size_t>(kMaxNesting)) {
        scan.set_fault(here, "arrays and inline tables nested more than " +
                                 std::to_string(kMaxNesting) + " deep; accepted: at most " +
                                 std::to_string(kMaxNesting));
        break;
      }
      open.push_back(static_cast<char>(c));
      if (c == '{') expect_key = true;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      expect_key = true;
    }
  }
  // After a string left open, where the parser stops, the rest is still read as UTF-8.
  while (!scan.done() && !scan.fault() && scan.take()) {
  }
  return scan.fault();
}

}  // namespace bthw::tool
