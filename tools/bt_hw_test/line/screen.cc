// Live lines with ANSI cursor moves: up over the block, erase below, write again.
#include "line/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace bthw::tool::line {

namespace {

// Keeps a block of live rows at the bottom of the terminal and redraws it in place. `shown_` ties
// the methods together: erase_block() turns it into a cursor move and zeroes it, block() sets it
// to the rows just produced, and echoed() adds lines typed in between. Each erase must therefore
// come before the block() that replaces it.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t terminal_width() {
  winsize size{};
  // 80 columns stand in when the size cannot be read or is reported as 0.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

// At most `width` - 1 columns, counting a UTF-8 sequence as one.
std::string cut(const std::string& row, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < row.size(); ++at) {
    if ((static_cast<unsigned char>(row[at]) & 0xc0U) == 0x80) continue;
    // Stops at the start of character number `width`: with width 4, "abcdef" becomes "abc".
    if (++columns == width) return row.substr(0, at);
  }
  return row;
}

}  // namespace

std::string Screen::erase_block() {
  // Terminals take a count of 0 in this move as 1, which would erase a line that should stay.
  if (shown_ == 0) return {};
  std::string text = "\033[" + std::to_string(shown_) + "A\r\033[J";
  shown_ = 0;
  return text;
}

std::string Screen::block() {
  const std::size_t width = terminal_width();
  std::string text;
  for (const auto& row : rows_) text += cut(row, width) + "\033[K\n";
  shown_ = rows_.size();
  return text;
}

void Screen::line(const std::string& text) {
  if (!live_) {
    write_all(STDOUT_FILENO, text + "\n");
    return;
  }
  // One write, so that the block is never seen half drawn.
  const std::string erase = erase_block();
  write_all(STDOUT_FILENO, erase + text + "\n" + block());
}

void Screen::aside(const std::string& text) {
  if (live_) {
    // Written straight to stderr, the text would shift the cursor and make `shown_` wrong.
    line(text);
  } else {
    write_all(STDERR_FILENO, text + "\n");
  }
}

void Screen::draw(const std::vector<std::string>& rows) {
  if (!live_) return;
  rows_ = rows;
  const std::string erase = erase_block();
  // The erase text is taken in its own statement because the operands of + have no fixed order,
  // and block() overwrites the count erase_block() needs.
  write_all(STDOUT_FILENO, erase + block());
}

void Screen::clear() {
  if (!live_) return;
  write_all(STDOUT_FILENO, erase_block());
  rows_.clear();
}

std::string verdict_shown(const std::string& verdict, bool colour) {
  if (!colour) return verdict;
  const char* code = verdict == "PASS"       ? "1;32"
                     : verdict == "MARGINAL" ? "1;33"
                     : verdict == "ABORTED"  ? "1;35"
                                             : "1;31";
  return std::string("\033[") + code + "m" + verdict + "\033[0m";
}

}  // namespace bthw::tool::line
