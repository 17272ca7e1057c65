// The btsnoop file: a 16-byte header, then one record per packet, all fields big-endian.
#include "btsnoop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace bthw::transport {
namespace {

constexpr std::array<std::uint8_t, 16> kHeader = {
    'b',  't',  's',  'n',  'o', 'o', 'p', '\0',  // identification pattern
    0x00, 0x00, 0x00, 0x01,                       // version 1
    0x00, 0x00, 0x03, 0xea,                       // datalink 1002: H4, indicator in each record
};

// Record flags: bit 0 set for a packet from the controller, bit 1 for a command or an event.
constexpr std::uint32_t kFlagReceived = 0x01;
constexpr std::uint32_t kFlagCommandOrEvent = 0x02;

// Timestamps count microseconds from midnight of 1 January of year 0; this many lie before
// the Unix epoch.
constexpr std::int64_t kEpochOffsetMicros = 0x00dcddb30f2f8000;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

struct Open {
  std::mutex mutex;
  std::string path;
  std::shared_ptr<Capture> capture;
};

Open& open_capture() {
  static Open instance;
  return instance;
}

// Why a path that exists cannot take a capture.
std::string existing(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::strerror(EEXIST);
  if (S_ISLNK(status.st_mode)) return "it is a symbolic link, which a capture never follows";
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  return "the file exists; a capture never overwrites or appends, so name a new file";
}

std::shared_ptr<Capture> refuse(const std::string& path, std::string& reason, int error,
                                const std::string& why) {
  reason = "cannot write the capture " + path + ": " + why;
  errno = error;
  return nullptr;
}

}  // namespace

std::shared_ptr<Capture> Capture::at(const std::string& path, std::string& reason) {
  Open& open = open_capture();
  std::lock_guard lock(open.mutex);
  if (open.capture && open.path == path) return open.capture;
  // O_EXCL: nothing that exists is opened, a symbolic link not even followed, so neither a FIFO
  // nor a device can block the open or take the bytes.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    return refuse(path, reason, error, error == EEXIST ? existing(path) : std::strerror(error));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return refuse(path, reason, EEXIST, "it is not a regular file");
  }
  if (!write_all(fd, kHeader)) {
    const int error = errno != 0 ? errno : EIO;
    ::close(fd);
    return refuse(path, reason, error, std::strerror(error));
  }
  open.capture = std::shared_ptr<Capture>(new Capture(fd));
  open.path = path;
  return open.capture;
}

Capture::~Capture() { ::close(fd_); }

void Capture::record(Direction direction, std::span<const std::uint8_t> packet) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now).count() + kEpochOffsetMicros;
  std::uint32_t flags = direction == Direction::kReceived ? kFlagReceived : 0;
  if (packet[0] == h4_stream::kCommand || packet[0] == h4_stream::kEvent) {
    flags |= kFlagCommandOrEvent;
  }
  std::vector<std::uint8_t> record;
  record.reserve(24 + packet.size());
  put_be(record, packet.size(), 4);  // original length
  put_be(record, packet.size(), 4);  // included length
  put_be(record, flags, 4);
  put_be(record, 0, 4);  // cumulative drops
  put_be(record, static_cast<std::uint64_t>(micros), 8);
  record.insert(record.end(), packet.begin(), packet.end());
  std::lock_guard lock(mutex_);
  // A capture that cannot be written must not disturb the link it records.
  (void)write_all(fd_, record);
}

void Tap::attach(std::shared_ptr<Capture> capture) {
  std::lock_guard lock(mutex_);
  capture_ = std::move(capture);
}

void Tap::pass(Direction direction, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!capture_) return;
  h4_stream::Splitter& splitter = direction == Direction::kSent ? sent_ : received_;
  // Bytes that start no packet cannot be framed in the capture; they are left out.
  splitter.feed(
      bytes, [&](std::span<const std::uint8_t> packet) { capture_->record(direction, packet); },
      [](std::uint8_t) {});
}

void Tap::drop(Direction direction) {
  std::lock_guard lock(mutex_);
  (direction == Direction::kSent ? sent_ : received_).clear();
}

}  // namespace bthw::transport
