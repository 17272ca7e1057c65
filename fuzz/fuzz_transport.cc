// The fuzz targets' transport: a flat byte buffer and the positions of the failures in it,
// read from a cursor. The stream is filled before the reader that takes it starts (or on the
// reader's own thread), and a mutex orders the two all the same.
#include "fuzz_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace fuzz_transport {
namespace {

struct Failure {
  std::size_t at;  // offset in the stream of the byte it stands before
  int err;
};

struct Stream {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::vector<Failure> failures;
  std::size_t read_at = 0;     // next byte to read
  std::size_t failure_at = 0;  // next failure to reach
};

Stream& stream() {
  static Stream instance;
  return instance;
}

std::int32_t receive(std::uint8_t* buffer, std::uint32_t length) {
  Stream& s = stream();
  const std::lock_guard lock(s.mutex);
  const std::size_t end =
      s.failure_at < s.failures.size() ? s.failures[s.failure_at].at : s.bytes.size();
  const std::size_t available = end - s.read_at;
  if (available >= length) {
    if (length > 0) std::memcpy(buffer, s.bytes.data() + s.read_at, length);
    s.read_at += length;
    return static_cast<std::int32_t>(length);
  }
  if (s.failure_at < s.failures.size()) {
    // The failure is reached before the read is complete.
    s.read_at = end;
    errno = s.failures[s.failure_at++].err;
    return -1;
  }
  errno = ENODATA;
  return -1;
}

}  // namespace

void reset() {
  Stream& s = stream();
  const std::lock_guard lock(s.mutex);
  s.bytes.clear();
  s.failures.clear();
  s.read_at = 0;
  s.failure_at = 0;
}

void push(std::span<const std::uint8_t> bytes) {
  Stream& s = stream();
  const std::lock_guard lock(s.mutex);
  s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
}

void push(std::initializer_list<std::uint8_t> bytes) {
  push(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

void push_failure(int err) {
  Stream& s = stream();
  const std::lock_guard lock(s.mutex);
  s.failures.push_back({s.bytes.size(), err});
}

}  // namespace fuzz_transport

extern "C" {
__attribute__((visibility("default"))) std::int32_t bt_init() { return 3; }
__attribute__((visibility("default"))) void bt_restore(std::int32_t /*fd*/) {}
__attribute__((visibility("default"))) std::int32_t bt_send_data(std::int32_t /*fd*/,
                                                                 const std::uint8_t* /*data*/,
                                                                 std::uint32_t length) {
  return static_cast<std::int32_t>(length);
}
__attribute__((visibility("default"))) std::int32_t bt_receive_data(std::int32_t /*fd*/,
                                                                    std::uint8_t* buffer,
                                                                    std::uint32_t length) {
  return fuzz_transport::receive(buffer, length);
}
}
