/*
 * Counts this process's threads, descriptors and memory mappings from /proc/self, so that figures
 * taken before and after some work can be compared. A path that cannot be read counts as 0 and
 * raises no error.
 */
#include "process.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace process {
namespace {

// Entries of a directory, . and .. left out; the descriptor reading it is counted once.
std::size_t entries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::size_t threads() { return entries("/proc/self/task"); }

std::size_t descriptors() { return entries("/proc/self/fd"); }

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  // The kernel lists one mapping per line, so the line count is the figure.
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

Figures Figures::now() { return {process::threads(), process::descriptors(), process::mappings()}; }

std::string Figures::compared_with(const Figures& later) const {
  return "threads " + std::to_string(threads) + " -> " + std::to_string(later.threads) +
         ", descriptors " + std::to_string(descriptors) + " -> " +
         std::to_string(later.descriptors) + ", mappings " + std::to_string(mappings) + " -> " +
         std::to_string(later.mappings);
}

Figures Figures::settled(const Figures& before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Only the thread count is waited for. With 2 threads before and 3 now, it polls each
  // millisecond until 2 or the deadline, then returns the figures either way, so the caller must
  // still compare them.
  while (process::threads() > before.threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return now();
}

}  // namespace process
