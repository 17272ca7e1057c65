/*
 * Rebuilds log lines from bytes that arrive in arbitrary chunks, counting the monitor's byte dumps
 * and checking that each line looks like a complete logcat line. Text collects in line_ until a
 * line feed, when the line is judged and cleared. One malformed line keeps the whole flag false
 * for good.
 */
#include "line_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace bench {

void LineCounter::feed(const char* bytes, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const char* const begin = bytes + at;
    const auto* const end = static_cast<const char*>(std::memchr(begin, '\n', length - at));
    if (end == nullptr) {
      line_.append(begin, length - at);
      return;
    }
    line_.append(begin, static_cast<std::size_t>(end - begin));
    at = static_cast<std::size_t>(end - bytes) + 1;
    line_ended();
  }
}

void LineCounter::line_ended() {
  constexpr std::string_view kByteLine = " D BT_HW_TEST : BT_Rx_Thread: ";
  // "MM-DD HH:MM:SS.mmm " then the ids, the priority, the tag and the message.
  counted_.whole = counted_.whole && line_.size() > 19 && line_[2] == '-' && line_[14] == '.' &&
                   line_.find(" BT_HW_TEST : ") != std::string::npos;
  const std::size_t mark = line_.find(kByteLine);
  // Exactly two characters must follow the marker, as in 0c, which leaves out headings such as
  // read:.
  if (mark != std::string::npos && line_.size() == mark + kByteLine.size() + 2) {
    ++counted_.byte_lines;
  }
  line_.clear();
}

Counted LineCounter::done() const {
  Counted counted = counted_;
  // An empty line_ means the input ended on a line feed; empty input therefore counts as whole.
  counted.whole = counted.whole && line_.empty();
  return counted;
}

Counted count_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, false};
  LineCounter counter;
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
    counter.feed(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return counter.done();
}

}  // namespace bench
