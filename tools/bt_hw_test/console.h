// The terminal as several threads share it: result lines on stdout, notes on stderr and one
// progress line on stderr that is cleared before any other line is printed.
#pragma once

#include <string_view>

namespace bthw::tool::console {

// Progress is drawn only when enabled (stderr on a terminal, nothing else printing to it).
void enable_progress(bool enabled);

// Whole lines; a final line feed is added.
void out(std::string_view line);
void err(std::string_view line);
// One line of progress that the next replaces; nothing unless enabled.
void progress(std::string_view text);
void clear_progress();

}  // namespace bthw::tool::console
