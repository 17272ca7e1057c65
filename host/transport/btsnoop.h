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
  // The capture of this process at path: created the first time, shared after that. A capture
  // is only ever written to a file it creates: a path that names anything already (a file, a
  // symbolic link, a FIFO) is refused, never followed, truncated or appended to. Null with
  // errno and a one-line reason when the file cannot be created.
  static std::shared_ptr<Capture> at(const std::string& path, std::string& reason);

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
  void attach(std::shared_ptr<Capture> capture);
  void pass(Direction direction, std::span<const std::uint8_t> bytes);
  // Forgets the packet begun in that direction: after a failed call its bytes are not followed
  // by the rest, and joined to the next bytes they would make a packet nobody sent.
  void drop(Direction direction);

 private:
  std::shared_ptr<Capture> capture_;
  std::mutex mutex_;
  h4_stream::Splitter sent_;
  h4_stream::Splitter received_;
};

}  // namespace bthw::transport
