// libbluetooth_zel_pure.so for Linux hosts: the four vendor entry points over a table of open
// links. BTHW_TRANSPORT picks the controller for each bt_init (see settings.h).
//
// The exported functions only forward to functions of internal linkage, so that no call in
// here goes through the PLT to a name that another object (the test library exports data
// with these very names) may define first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "btsnoop.h"
#include "link.h"
#include "settings.h"
#include "sim_rf_tester.h"

namespace bthw::transport {
namespace {

constexpr std::size_t kMaxLinks = 16;

struct Table {
  std::mutex mutex;
  std::shared_ptr<Link> links[kMaxLinks];
};

Table& table() {
  static Table instance;
  return instance;
}

// One line on stderr: why a controller could not be opened.
void report(const std::string& reason) {
  std::fprintf(stderr, "libbluetooth_zel_pure: %s\n", reason.c_str());
}

std::int32_t fail(int error) {
  errno = error;
  return -1;
}

std::shared_ptr<Link> find(std::int32_t fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= kMaxLinks) return nullptr;
  Table& links = table();
  std::lock_guard lock(links.mutex);
  return links.links[fd];
}

std::int32_t open_link() {
  Settings settings;
  std::string reason;
  if (!read_settings([](const char* name) { return std::getenv(name); }, settings, reason)) {
    report(reason);
    return fail(EINVAL);
  }
  std::shared_ptr<Link> link;
  switch (settings.backend) {
    case Backend::kSim:
      link = open_sim(settings);
      break;
    case Backend::kUnix:
    case Backend::kTcp:
      link = open_socket(settings, reason);
      break;
    case Backend::kSerial:
      link = open_serial(settings, reason);
      break;
    case Backend::kHci:
      link = open_hci(settings, reason);
      break;
  }
  if (!link) {
    const int error = errno;
    report(reason);
    return fail(error);
  }
  // Only a controller that opened gets a capture: a failed open leaves no file behind.
  if (!settings.capture_path.empty()) {
    std::shared_ptr<Capture> capture = Capture::at(settings.capture_path, reason);
    if (!capture) {
      const int error = errno;
      link->shut_down();
      report(reason);
      return fail(error);
    }
    link->record_to(std::move(capture));
  }
  Table& links = table();
  std::lock_guard lock(links.mutex);
  for (std::size_t fd = 0; fd < kMaxLinks; ++fd) {
    if (!links.links[fd]) {
      links.links[fd] = std::move(link);
      return static_cast<std::int32_t>(fd);
    }
  }
  report("no free descriptor: " + std::to_string(kMaxLinks) + " controllers are open");
  return fail(EMFILE);
}

void close_link(std::int32_t fd) {
  std::shared_ptr<Link> link;
  if (fd >= 0 && static_cast<std::size_t>(fd) < kMaxLinks) {
    Table& links = table();
    std::lock_guard lock(links.mutex);
    link.swap(links.links[fd]);
  }
  // A call still inside the link fails at once and drops the last reference on its way out.
  if (link) link->shut_down();
}

bool valid_length(const void* bytes, std::uint32_t length) {
  return length <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) &&
         (bytes != nullptr || length == 0);
}

std::int32_t send_bytes(std::int32_t fd, const std::uint8_t* data, std::uint32_t length) {
  const std::shared_ptr<Link> link = find(fd);
  if (!link) return fail(EBADF);
  if (!valid_length(data, length)) return fail(EINVAL);
  if (length == 0) return 0;
  return link->send(std::span(data, length));
}

std::int32_t receive_bytes(std::int32_t fd, std::uint8_t* buffer, std::uint32_t length) {
  const std::shared_ptr<Link> link = find(fd);
  if (!link) return fail(EBADF);
  if (!valid_length(buffer, length)) return fail(EINVAL);
  if (length == 0) return 0;
  return link->receive(std::span(buffer, length));
}

}  // namespace
}  // namespace bthw::transport

#define BTHW_TRANSPORT_EXPORT extern "C" __attribute__((visibility("default")))

BTHW_TRANSPORT_EXPORT std::int32_t bt_init(void) { return bthw::transport::open_link(); }

BTHW_TRANSPORT_EXPORT void bt_restore(std::int32_t fd) { bthw::transport::close_link(fd); }

BTHW_TRANSPORT_EXPORT std::int32_t bt_send_data(std::int32_t fd, const std::uint8_t* data,
                                                std::uint32_t length) {
  return bthw::transport::send_bytes(fd, data, length);
}

BTHW_TRANSPORT_EXPORT std::int32_t bt_receive_data(std::int32_t fd, std::uint8_t* buffer,
                                                   std::uint32_t length) {
  return bthw::transport::receive_bytes(fd, buffer, length);
}

BTHW_TRANSPORT_EXPORT int bthw_sim_measure_tx(bthw_sim_transmission* out) {
  if (out == nullptr) return 0;
  const auto sent = bthw::transport::sim_transmission();
  if (!sent) return 0;
  *out = {sent->channel,
          sent->phy,
          sent->tx_power_dbm,
          sent->frequency_offset_khz,
          sent->frequency_drift_khz,
          sent->delta_f1_avg_khz,
          sent->delta_f2_max_khz,
          sent->modulation_ratio};
  return 1;
}

BTHW_TRANSPORT_EXPORT int bthw_sim_send_packets(unsigned long long packets, double level_dbm) {
  return bthw::transport::sim_tester_sends(packets, level_dbm) ? 1 : 0;
}
