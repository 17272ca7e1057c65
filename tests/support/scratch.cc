/*
 * Makes a uniquely named folder, removes it with its owner, and reads and writes whole files in
 * binary mode, so bytes stay unchanged. An empty dir_ marks an object that owns no folder.
 */
#include "scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_files {

Scratch::Scratch(const std::string& prefix, const std::string& parent) {
  // The parent is joined without a separator, so it must end in a slash: "/tmp/" and "scratch"
  // give "/tmp/scratch-XXXXXX". mkdtemp then overwrites the X's in place.
  std::string pattern = (parent.empty() ? ::testing::TempDir() : parent) + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
}

Scratch::~Scratch() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// A moved-from path has no guaranteed value; clearing it keeps two destructors from removing the
// same folder.
Scratch::Scratch(Scratch&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

std::string Scratch::write(const std::string& name, const std::string& text) const {
  const std::string file = path(name);
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_files
