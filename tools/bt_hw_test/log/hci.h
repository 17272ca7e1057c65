// HCI as the tool shows it: the names of the status codes, of the commands the library and the
// tool send, and of the events; and one line per H4 packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace bthw::tool::hci {

inline constexpr std::uint8_t kCommandPacket = 0x01;
inline constexpr std::uint8_t kAclPacket = 0x02;
inline constexpr std::uint8_t kScoPacket = 0x03;
inline constexpr std::uint8_t kEventPacket = 0x04;

inline constexpr std::uint8_t kEventInquiryComplete = 0x01;
inline constexpr std::uint8_t kEventCommandComplete = 0x0e;
inline constexpr std::uint8_t kEventCommandStatus = 0x0f;

inline constexpr std::uint16_t kOpInquiry = 0x0401;
inline constexpr std::uint16_t kOpReset = 0x0c03;
inline constexpr std::uint16_t kOpSetEventFilter = 0x0c05;
inline constexpr std::uint16_t kOpWriteScanEnable = 0x0c1a;
inline constexpr std::uint16_t kOpReadLocalVersion = 0x1001;
inline constexpr std::uint16_t kOpReadLocalCommands = 0x1002;
inline constexpr std::uint16_t kOpReadBdAddr = 0x1009;
inline constexpr std::uint16_t kOpEnableDeviceUnderTest = 0x1803;
inline constexpr std::uint16_t kOpLeReceiverTest = 0x201d;
inline constexpr std::uint16_t kOpLeTransmitterTest = 0x201e;
inline constexpr std::uint16_t kOpLeTestEnd = 0x201f;
inline constexpr std::uint16_t kOpVendorRfTest = 0xfc0d;
inline constexpr std::uint16_t kOpVendorSetTxPower = 0xfc79;

inline constexpr std::uint8_t kStatusUnknownCommand = 0x01;

// Vendor-specific commands have OGF 0x3f.
constexpr bool is_vendor(std::uint16_t opcode) { return (opcode >> 10) == 0x3f; }

// "Unknown HCI Command"; "status 0x.." for a code without a name.
std::string status_name(std::uint8_t status);
// "HCI_Reset"; "opcode 0x...." for one the tool does not know.
std::string command_name(std::uint16_t opcode);
// "Command Complete"; "event 0x.." for one the tool does not know.
std::string event_name(std::uint8_t code);
// "ETIMEDOUT (110)".
std::string errno_name(int error);

// Where an opcode's bit lies in Read_Local_Supported_Commands' 64 octets, for the standard
// commands the library sends; nullopt for a vendor command or one not listed there.
struct CommandBit {
  std::uint8_t octet;
  std::uint8_t bit;
};
std::optional<CommandBit> supported_commands_bit(std::uint16_t opcode);

// The bytes of an H4 packet's header up to its length field's end, the indicator byte included:
// 4 for a command or SCO packet, 5 for ACL, 3 for an event; 0 for an indicator that starts no
// packet.
std::size_t header_length(std::uint8_t indicator);

// The length of the H4 packet that `bytes` begins with, once its header is complete; nullopt
// while the header is still short. 0 for an indicator that starts no packet.
std::optional<std::size_t> packet_length(std::span<const std::uint8_t> bytes);

// What a Command Complete or Command Status says about a command.
struct Answer {
  std::uint8_t event = 0;  // kEventCommandComplete or kEventCommandStatus
  std::uint16_t opcode = 0;
  std::uint8_t status = 0;
  bool has_status = false;
};
// The answer that a whole H4 event packet carries, if it is one.
std::optional<Answer> answer_of(std::span<const std::uint8_t> packet);

// One line for a person: direction, packet type, command or event by name, status by name,
// parameters in hex. `sent`: written to the controller.
std::string describe(std::span<const std::uint8_t> packet, bool sent);
// The same line made in `line`, cut off at its end; returns its length.
std::size_t describe(std::span<char> line, std::span<const std::uint8_t> packet, bool sent);

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace bthw::tool::hci
