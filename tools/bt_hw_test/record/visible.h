// Text as a terminal or an XML file may show it: every control character (C0 but the tab, DEL,
// and C1 encoded in UTF-8) written as the visible six characters \u001b, so that a serial's
// group separator or an ESC in a plan's name can neither split or colour a line nor make an XML
// file that readers refuse. Everything else, multi-byte UTF-8 included, is kept.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace bthw::record {

inline bool is_control(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7f; }

// `keep_lines`: line feeds stay, for text of several lines.
inline std::string visible(std::string_view text, bool keep_lines = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;  // none
    if (is_control(byte) && !(keep_lines && byte == '\n')) {
      code = byte;
    } else if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out += text[i];
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
    out += escaped;
  }
  return out;
}

// The first control character of `text` (as is_control and C1 in UTF-8 count them), or npos.
inline std::size_t first_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (is_control(byte)) return i;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace bthw::record
