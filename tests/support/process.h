// What this process holds, as the kernel counts it: for checks that repeated work leaves
// nothing behind.
#pragma once

#include <cstddef>
#include <string>

namespace process {

// Threads of this process (/proc/self/task), the calling one included.
std::size_t threads();
// Open file descriptors (/proc/self/fd).
std::size_t descriptors();
// Memory mappings (/proc/self/maps): an ended thread that nobody joined keeps its stack and
// guard page mapped. Counted rather than added up in bytes, which an emulator's address space
// reservation hides.
std::size_t mappings();

// The three figures at one moment, and how a later moment compares.
struct Figures {
  std::size_t threads, descriptors, mappings;
  static Figures now();
  // "threads 2 -> 2, descriptors 5 -> 5, mappings 120 -> 120"
  std::string compared_with(const Figures& later) const;
};

}  // namespace process
