// The pages' common beginning.
#include "views/page.h"

namespace bthw::record {

// Escapes text for HTML and builds the opening of a page, up to and including its body tag.
std::string html_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // Each input character is handled once, so the & of a reference just written is not escaped
      // again.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The style goes in unescaped, and the caller must close body and html.
std::string page_head(const std::string& title, const std::string& style) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escaped(title) + "</title>\n<style>" + style + "</style>\n</head>\n<body>\n";
}

}  // namespace bthw::record
