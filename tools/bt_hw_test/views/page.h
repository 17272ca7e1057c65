// What every HTML page of the tool begins with, and its text made safe as HTML.
#pragma once

#include <string>

namespace bthw::record {

// `text` with & < > " ' as character references: safe as an element's text and inside a quoted
// attribute.
std::string html_escaped(const std::string& text);

// A page up to its <body>: doctype, UTF-8, the viewport, `title` (escaped) and `style` inline.
std::string page_head(const std::string& title, const std::string& style);

}  // namespace bthw::record
