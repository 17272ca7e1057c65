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
  // The figures once the thread count has come back down to before's, or after five seconds:
  // a joined thread can still be listed for a moment, as the kernel wakes the joiner before it
  // removes the task, and under user-mode emulation the emulator's own thread outlives it.
  static Figures settled(const Figures& before);
  // "threads 2 -> 2, descriptors 5 -> 5, mappings 120 -> 120"
  std::string compared_with(const Figures& later) const;
};

}  // namespace process
