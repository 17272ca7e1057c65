#include "process.h"

#include <dirent.h>

#include <fstream>
#include <string>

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

// The ranges of /proc/self/maps added up: under an emulator such as qemu-user they are the
// guest's own, where VmSize would also count the emulator's.
std::size_t virtual_memory_kib() {
  std::ifstream maps("/proc/self/maps");
  std::size_t bytes = 0;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ', dash);
    if (dash == std::string::npos || space == std::string::npos) continue;
    const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    bytes += static_cast<std::size_t>(end - start);
  }
  return bytes / 1024;
}

Figures Figures::now() {
  return {process::threads(), process::descriptors(), process::virtual_memory_kib()};
}

std::string Figures::compared_with(const Figures& later) const {
  return "threads " + std::to_string(threads) + " -> " + std::to_string(later.threads) +
         ", descriptors " + std::to_string(descriptors) + " -> " +
         std::to_string(later.descriptors) + ", mapped " + std::to_string(virtual_memory_kib) +
         " -> " + std::to_string(later.virtual_memory_kib) + " KiB";
}

}  // namespace process
