// The station's lines for the operator on stdout. On a terminal a block of live lines, one per
// fixture, stays below everything else and is drawn again in place; lines that stay (verdicts,
// refusals) are written above it. Elsewhere only the lines that stay, plain.
#pragma once

#include <string>
#include <vector>

namespace bthw::tool::line {

class Screen {
 public:
  // `live`: stdout is a terminal; its width is looked up on every draw.
  explicit Screen(bool live) : live_(live) {}
  bool live() const { return live_; }
  // A line that stays.
  void line(const std::string& text);
  // What a unit's tool said on its stderr: above the live lines, or on stderr.
  void aside(const std::string& text);
  // The live lines, each cut to the terminal's width so that none wraps.
  void draw(const std::vector<std::string>& rows);
  // The live lines removed, at the end.
  void clear();
  // The terminal echoed `lines` typed lines below the live block: they are erased with it.
  void echoed(std::size_t lines) { shown_ += live_ && shown_ > 0 ? lines : 0; }

 private:
  // The moves that erase the block shown, and the block as it is to be drawn.
  std::string erase_block();
  std::string block();

  bool live_;
  std::vector<std::string> rows_;
  std::size_t shown_ = 0;  // live lines on the screen now
};

// "\033[1;32mPASS\033[0m" on a terminal, "PASS" elsewhere.
std::string verdict_shown(const std::string& verdict, bool colour);

}  // namespace bthw::tool::line
