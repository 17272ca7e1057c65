// BT_Rx_Thread: logs every packet the controller sends while in Device Under Test mode.
#include "testmode/traffic_monitor.h"

#include <array>
#include <cstdint>

#include "link/h4.h"
#include "link/log.h"
#include "link/packet_reader.h"
#include "link/reader_thread.h"

namespace bthw::testmode {
namespace {

using link::PacketKind;

constexpr const char* kRxThreadLabel = "BT_Rx_Thread";

// ACL data: Handle with PB_Flag and BC_Flag, then the 16-bit Data_Total_Length.
constexpr PacketKind kAclPacket = {
    h4::byte(h4::Indicator::kAcl),
    4,
    3,
    2,
    BTHW_LABEL_LINE(kDebug, "%s: Receive ACL data\n"),
    BTHW_LABEL_LINE(kError, "%s: Read ACL header fails\n"),
    BTHW_LABEL_LINE(kError, "%s: Read ACL data fails\n"),
};
// SCO data: Connection_Handle with Packet_Status_Flag, then the 8-bit Data_Total_Length.
constexpr PacketKind kScoPacket = {
    h4::byte(h4::Indicator::kSco),
    3,
    3,
    1,
    BTHW_LABEL_LINE(kDebug, "%s: Receive SCO data\n"),
    BTHW_LABEL_LINE(kError, "%s: Read SCO header fails\n"),
    BTHW_LABEL_LINE(kError, "%s: Read SCO data fails\n"),
};
constexpr std::array kMonitorKinds = {link::kEventPacket, kAclPacket, kScoPacket};

// Only an ACL packet can exceed it: an event is at most 258 bytes, an SCO packet 259.
constexpr std::size_t kPacketBufferLength = 512;

}  // namespace
}  // namespace bthw::testmode

extern "C" void* BT_Rx_Thread(void* /*unused*/) {
  using namespace bthw::testmode;
  bthw::link::begin_reader(bthw::link::bt_rx_thread);
  bthw::log::trace_entry(kRxThreadLabel);
  std::array<std::uint8_t, kPacketBufferLength> packet{};
  // Every packet is only logged, which the framer has done.
  bthw::link::read_until_stopped(bthw::link::bt_rx_thread, kRxThreadLabel, kMonitorKinds, packet,
                                 [](std::span<const std::uint8_t>) { return true; });
  bthw::link::finish_reader(bthw::link::bt_rx_thread);
  return nullptr;
}
