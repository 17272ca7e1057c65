// A folder of a test's own and the file readers the tests share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_files {

// A fresh folder PARENT/PREFIX-XXXXXX, by default under the test's temporary directory, removed
// with what it holds when it goes out of scope. A folder that cannot be made throws, which fails
// the test. A parent of "/tmp/" keeps the paths of sockets in it short.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix = "scratch", const std::string& parent = "");
  ~Scratch();
  Scratch(Scratch&& other) noexcept;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch& operator=(Scratch&&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Writes `text` as the file `name` in the folder; its path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path dir_;
};

// A file's bytes; "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace test_files
