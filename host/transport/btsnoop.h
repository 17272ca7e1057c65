// HCI captures in the btsnoop format (version 1, H4 datalink), as btmon and Wireshark read
// them: every packet a link sends or receives, with its direction and time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "h4_stream.h"

namespace bthw::transport {

enum class Direction { kSent, kReceived };

class Capture {
 public:
  // The capture of this process at path: opened (and emptied) the first time, shared after
  // that. Null with errno set when the file cannot be written.
  static std::shared_ptr<Capture> at(const std::string& path);

  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // One record: a whole H4 packet, indicator first.
  void record(Direction direction, std::span<const std::uint8_t> packet);

 private:
  explicit Capture(int fd) : fd_(fd) {}

  std::mutex mutex_;
  int fd_;
};

// One link's traffic cut into packets for a capture; does nothing without one.
class Tap {
 public:
  explicit Tap(std::shared_ptr<Capture> capture = nullptr) : capture_(std::move(capture)) {}
  void pass(Direction direction, std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<Capture> capture_;
  std::mutex mutex_;
  h4_stream::Splitter sent_;
  h4_stream::Splitter received_;
};

}  // namespace bthw::transport
