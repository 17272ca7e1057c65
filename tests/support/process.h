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
// Mapped address space in KiB: a thread stack that nobody released stays in it.
std::size_t virtual_memory_kib();

// The three figures at one moment, and how a later moment compares.
struct Figures {
  std::size_t threads, descriptors, virtual_memory_kib;
  static Figures now();
  // "threads 2 -> 2, descriptors 5 -> 5, mapped 10240 -> 10240 KiB"
  std::string compared_with(const Figures& later) const;
};

}  // namespace process
