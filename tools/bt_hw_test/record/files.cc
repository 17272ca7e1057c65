// Atomic files, record directories, names and the plan's hash.
#include "record/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace bthw::record {

namespace {

// Writes and reads files, creates record directories, and derives the names and the hash that go
// with them. write_file_atomic takes a descriptor from open_unnamed, fills it through write_all,
// flushes it, and only then gives it a name and renames it over the target; that order is what
// makes the file whole or absent. Both readers share read_to_end and differ in how they open the
// file and where they stop. create_record_directory builds its name from utc_name and file_name_of
// and lets mkdir decide whether it is free. The file and directory functions report failure by
// false or an empty string, with `error` filled.
std::string errno_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Appends what `fd` holds to `data` until its end or until `data` holds `most` bytes.
bool read_to_end(int fd, const std::string& path, std::size_t most, std::string& data,
                 std::string& error) {
  std::array<char, 65536> buffer{};
  while (data.size() < most) {
    // The request shrinks to what is still allowed, so `data` never passes `most`: with most =
    // 100000 and full reads, the first asks for 65536 bytes and the second for 34464.
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), most - data.size()));
    // A signal arrived before any byte was read, so nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text("cannot read " + path, errno);
      return false;
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

// Works on the text alone: "out/a.json" gives "out", "a.json" gives ".", and "/a.json" gives "/".
// The root is a case of its own because cutting at index 0 would leave an empty path, which cannot
// be opened.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One write may take fewer bytes than it was offered, so the view moves on by what was taken until
// it is empty. When a write fails, errno is left for the caller's message. Empty data succeeds
// without a write.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens a file in `dir` that has no name yet (O_TMPFILE), or, on a file system without them, a
// named temporary one beside the target; `named` is then its path.
int open_unnamed(const std::string& dir, const std::string& target, std::string& named) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  // Only these three errors count as "no unnamed files here" and lead to the fallback. Any other,
  // such as a missing permission, goes back to the caller with errno as open left it.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // mkostemp fills in the X's in place, hence a string of its own. The file lies beside the target
  // because rename cannot cross file systems.
  std::string pattern = target + ".partial-XXXXXX";
  const int named_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  // mkostemp creates the file readable by its owner alone, so the mode is widened here. `named` is
  // set only once the file exists, so the caller never unlinks a path that was not created.
  if (named_fd >= 0) {
    ::fchmod(named_fd, 0644);
    named = pattern;
  }
  return named_fd;
}

std::string utc_format(std::time_t time, const char* format) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  // Room enough for both formats in use: 20 characters for utc_text and 16 for utc_name, each with
  // its ending NUL.
  std::array<char, 32> buffer{};
  std::strftime(buffer.data(), buffer.size(), format, &utc);
  return buffer.data();
}

}  // namespace

bool write_file_atomic(const std::string& path, std::string_view data, std::string& error) {
  // Empty as long as the file has no name. After that it is the temporary path, which a failure
  // has to remove.
  std::string named;
  const int fd = open_unnamed(parent_of(path), path, named);
  if (fd < 0) {
    error = errno_text("cannot write " + path, errno);
    return false;
  }
  // The message is built first, because close and unlink may change errno.
  auto fail = [&](const std::string& what) {
    error = errno_text(what + " " + path, errno);
    ::close(fd);
    if (!named.empty()) ::unlink(named.c_str());
    return false;
  };
  if (!write_all(fd, data)) return fail("cannot write");
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (named.empty()) {
    // A name beside the target, then the rename: the target is replaced in one step.
    for (int attempt = 0; attempt < 100 && named.empty(); ++attempt) {
      // For process 4711 the first candidate is "<path>.partial-4711-0". linkat does not replace
      // an existing name, so a leftover of an earlier process with the same id only moves the loop
      // on to the next number.
      const std::string candidate =
          path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      // The entry in /proc is a symbolic link to the open file; AT_SYMLINK_FOLLOW makes linkat
      // name the file itself and not that link.
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named = candidate;
      } else if (errno != EEXIST) {
        return fail("cannot name");
      }
    }
    if (named.empty()) return fail("cannot name");
  }
  if (::rename(named.c_str(), path.c_str()) != 0) return fail("cannot rename to");
  ::close(fd);
  // The new name on disk too.
  const int dir = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Sets no bound on the size and does not check the kind of file; read_regular_file does both.
// After a failed read, `data` may hold the part that came before the failure.
bool read_file(const std::string& path, std::string& data, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text("cannot open " + path, errno);
    return false;
  }
  data.clear();
  const bool read = read_to_end(fd, path, std::numeric_limits<std::size_t>::max(), data, error);
  ::close(fd);
  return read;
}

bool read_regular_file(const std::string& path, std::size_t limit, std::string& data,
                       std::string& error) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text("cannot open " + path, errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
    ::close(fd);
    return false;
  }
  // Empties `data`, so a caller never finds the start of a refused file in it.
  const auto too_large = [&] {
    error = path + " is larger than " + std::to_string(limit) + " bytes, more than is read";
    data.clear();
    ::close(fd);
    return false;
  };
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  data.clear();
  // A file that grows while it is read is cut off one byte past the bound, and refused.
  if (!read_to_end(fd, path, limit + 1, data, error)) {
    ::close(fd);
    return false;
  }
  // The size from fstat is only a first answer: a file under /proc can report 0 and still have
  // content. With a limit of 10, a file that yields 11 bytes is refused here and one of exactly 10
  // passes.
  if (data.size() > limit) return too_large();
  ::close(fd);
  return true;
}

bool create_new_directory(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "no record directory named";
    return false;
  }
  // The parents, as mkdir -p makes them.
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    // The search starts at index 1, so a leading slash is no parent of its own: "/a/b/c" makes
    // "/a" and then "/a/b".
    const std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      error = errno_text("cannot create " + parent, errno);
      return false;
    }
  }
  // mkdir both tests and creates in one step, so of two runs naming the same directory only one
  // gets it.
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  if (errno == EEXIST) {
    error = dir + " exists; a record is never written over another, so name a new directory";
  } else {
    error = errno_text("cannot create " + dir, errno);
  }
  return false;
}

std::string create_record_directory(const std::string& base, std::time_t started,
                                    const std::string& unit, std::string& error) {
  // Only the last part of `base` is made here; its own parents must exist.
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    error = errno_text("cannot create " + base, errno);
    return {};
  }
  const std::string stem = base + "/" + utc_name(started) + "_" + file_name_of(unit);
  // The first try has no suffix and the following ones run from _2 to _1000. Runs starting in the
  // same second end up in different directories, since mkdir succeeds for only one of them.
  for (int n = 1; n <= 1000; ++n) {
    std::string dir = n == 1 ? stem : stem + "_" + std::to_string(n);
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) {
      error = errno_text("cannot create " + dir, errno);
      return {};
    }
  }
  error = "cannot create a new record directory beside " + stem + ": 1000 exist";
  return {};
}

std::string file_name_of(const std::string& unit) {
  std::string name;
  // The cut and the replacement count bytes, not characters: a two-byte UTF-8 letter becomes "__".
  for (const char c : unit.substr(0, 64)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    name += kept ? c : '_';
  }
  if (name.empty()) return "unit";
  // Turns ".." into "_." and also keeps the name from being a hidden file.
  if (name.front() == '.') name.front() = '_';
  return name;
}

std::string utc_text(std::time_t time) { return utc_format(time, "%Y-%m-%dT%H:%M:%SZ"); }
std::string utc_name(std::time_t time) { return utc_format(time, "%Y%m%dT%H%M%SZ"); }

std::string sha256_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  // The message, a 1 bit, zeros and its length in bits, in 64-byte blocks.
  std::string message(data);
  // Widened before the multiplication, so the bit count does not overflow where size_t has 32
  // bits.
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // A 3-byte message gets this byte, 52 zeros and 8 length bytes, which makes one block of 64. One
  // of 56 bytes no longer has room for the length and grows to 128.
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int i = 7; i >= 0; --i) message += static_cast<char>((bits >> (i * 8)) & 0xff);
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      for (std::size_t b = 0; b < 4; ++b) {
        // Bytes join with the first one highest. Without the cast a signed char of 0x80 would
        // extend to 0xffffff80 and overwrite the bytes already shifted in.
        w[i] = (w[i] << 8) | static_cast<std::uint8_t>(message[block + i * 4 + b]);
      }
    }
    for (std::size_t i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto v = h;
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
      const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint32_t t2 = s0 + majority;
      // The new array is built completely from the old `v` before it is assigned, so no element is
      // read after it was replaced.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string hex;
  for (const std::uint32_t word : h) {
    std::array<char, 9> buffer{};
    // Eight digits with leading zeros for each word, so the hash always has 64 characters.
    std::snprintf(buffer.data(), buffer.size(), "%08x", word);
    hex += buffer.data();
  }
  return hex;
}

}  // namespace bthw::record
