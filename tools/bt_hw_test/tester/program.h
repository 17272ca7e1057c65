// Whether a program can be started, found as posix_spawnp finds it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace bthw {

// 0 when `name` names a program that can be started, as posix_spawnp would look for it (PATH for
// a bare name); otherwise the errno. Checked first because a spawn that is emulated as fork and
// exec (user-mode emulators) reports a missing program only as exit status 127.
inline int program_error(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? 0 : errno;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = end > start ? dirs.substr(start, end - start) : ".";
    candidate.append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return 0;
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    start = end + 1;
  }
  return error;
}

}  // namespace bthw
