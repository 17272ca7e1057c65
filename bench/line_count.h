// The monitor's byte lines ("...: BT_Rx_Thread: 0c") counted in a log as it is read, and whether
// every line of it is a whole logcat line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct Counted {
  std::uint64_t byte_lines = 0;
  bool whole = true;
};

class LineCounter {
 public:
  // The next bytes of the log, in any pieces.
  void feed(const char* bytes, std::size_t length);
  // The count; a line left without its line feed is not whole.
  Counted done() const;

 private:
  void line_ended();
  std::string line_;
  Counted counted_;
};

// The count of a whole file; not whole if it cannot be read.
Counted count_file(const std::string& path);

}  // namespace bench
