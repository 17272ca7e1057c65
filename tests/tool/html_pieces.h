// Elements of a report page picked out by plain search. The regular expressions of the tests
// then read only an element's own tag: a lazy match over a whole chart recurses once per
// character in the standard library's matcher, which overflows a sanitizer build's stack.
#pragma once

#include <string>
#include <vector>

namespace tool_test {

// Each piece of `text` from an `open` to the first `close` after it, both included.
inline std::vector<std::string> pieces(const std::string& text, const std::string& open,
                                       const std::string& close) {
  std::vector<std::string> found;
  for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const auto end = text.find(close, at + open.size());
    if (end == std::string::npos) break;
    found.push_back(text.substr(at, end + close.size() - at));
  }
  return found;
}

// The start of `element` up to and including the end of its first tag named `tag` ("<svg").
inline std::string head_through(const std::string& element, const std::string& tag) {
  const auto at = element.find(tag);
  if (at == std::string::npos) return element.substr(0, element.find('>') + 1);
  return element.substr(0, element.find('>', at) + 1);
}

}  // namespace tool_test
