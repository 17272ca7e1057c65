// HCI Reset.
#include "bluetooth_hw_test.h"
#include "link/exchange.h"
#include "link/h4.h"

namespace bthw::link {
namespace {

constexpr const char* kResetLabel = "HW_TEST_BT_reset";
constexpr std::uint16_t kResetOpcode = 0x0c03;  // OGF 0x03, OCF 0x003

constexpr std::array<std::uint8_t, 4> kResetCommand = {
    0x01,        // command packet
    0x03, 0x0c,  // opcode 0x0c03, low byte first
    0x00,        // no parameters
};
constexpr auto kResetComplete = h4::command_complete(kResetOpcode);
constexpr std::array kResetReplies = {
    command_complete_reply(kResetComplete),
};
constexpr Exchange kReset = {
    kResetLabel, BTHW_NUMBER_LINE(kError, "%s: Send HCI reset command fails errno %d\n"),
    kResetReplies};

}  // namespace
}  // namespace bthw::link

extern "C" int HW_TEST_BT_reset(void) {
  using namespace bthw::link;
  if (!begin(kResetLabel)) return 0;
  return run(kReset, kResetCommand) ? 1 : 0;
}
