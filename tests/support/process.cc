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

std::size_t virtual_memory_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

Figures Figures::now() {
  return {process::threads(), process::descriptors(), process::virtual_memory_kib()};
}

std::string Figures::compared_with(const Figures& later) const {
  return "threads " + std::to_string(threads) + " -> " + std::to_string(later.threads) +
         ", descriptors " + std::to_string(descriptors) + " -> " +
         std::to_string(later.descriptors) + ", VmSize " + std::to_string(virtual_memory_kib) +
         " -> " + std::to_string(later.virtual_memory_kib) + " KiB";
}

}  // namespace process
