// The host transport's entry points called directly, as the test library calls them, and what
// the suites that do so share: one open in a scoped environment, reads on another thread, the
// btsnoop file's bytes.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "peer.h"

extern "C" {
std::int32_t bt_init(void);
void bt_restore(std::int32_t fd);
std::int32_t bt_send_data(std::int32_t fd, const std::uint8_t* data, std::uint32_t length);
std::int32_t bt_receive_data(std::int32_t fd, std::uint8_t* buffer, std::uint32_t length);
}

namespace entry {

using peer::Bytes;
using peer::ScopedEnv;
using Clock = std::chrono::steady_clock;

inline const Bytes kReset = {0x01, 0x03, 0x0c, 0x00};
inline const Bytes kResetComplete = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};

struct Result {
  std::int32_t value;
  int error;  // errno after the call, when value is negative
  Bytes bytes;
};

inline Result receive(std::int32_t fd, std::size_t count) {
  Bytes bytes(count);
  errno = 0;
  const std::int32_t value = bt_receive_data(fd, bytes.data(), static_cast<std::uint32_t>(count));
  return {value, value < 0 ? errno : 0, bytes};
}

inline Result send(std::int32_t fd, const Bytes& bytes) {
  errno = 0;
  const std::int32_t value =
      bt_send_data(fd, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return {value, value < 0 ? errno : 0, {}};
}

// The environment of one open, restored afterwards.
class Env {
 public:
  explicit Env(const std::string& transport, const std::string& timeout_ms = "1000")
      : transport_("BTHW_TRANSPORT", transport),
        timeout_("BTHW_TRANSPORT_TIMEOUT_MS", timeout_ms),
        scale_("BTHW_SIM_TIME_SCALE", std::nullopt),
        capture_("BTHW_BTSNOOP", std::nullopt) {}

 private:
  ScopedEnv transport_, timeout_, scale_, capture_;
};

// An open descriptor, restored at the end of the scope.
class Open {
 public:
  Open() : fd_(bt_init()) {}
  ~Open() {
    if (fd_ >= 0) bt_restore(fd_);
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  std::int32_t fd() const { return fd_; }
  void restore() {
    bt_restore(fd_);
    restored_ = fd_;
    fd_ = -1;
  }
  std::int32_t restored() const { return restored_; }

 private:
  std::int32_t fd_;
  std::int32_t restored_ = -1;
};

// A receive on another thread, started once the test has the peer ready.
class BackgroundRead {
 public:
  BackgroundRead(std::int32_t fd, std::size_t count)
      : thread_([this, fd, count] {
          tid_.store(peer::thread_id());
          result_ = receive(fd, count);
        }) {}
  ~BackgroundRead() {
    if (thread_.joinable()) thread_.join();
  }
  bool blocked() {
    while (tid_.load() == 0) std::this_thread::yield();
    return peer::wait_until_blocked(tid_.load());
  }
  pthread_t handle() { return thread_.native_handle(); }
  Result result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  Result result_{};
  std::thread thread_;
};

// btsnoop fields are big-endian.
inline std::uint64_t be(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace entry
