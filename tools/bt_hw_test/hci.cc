// The tables of names and the packet lines.
#include "hci.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bthw::tool::hci {

namespace {

// Turns HCI codes and packets into text, and works out where a packet ends and which command an
// event answers. The name lookups scan constant tables and fall back to the number itself, so they
// give text for any code. packet_length() and answer_of() test how many bytes are there before
// reading them, which lets describe() use both on cut or unknown packets and still print a line.
struct Named {
  unsigned code;
  const char* name;
};

// Codes without a row are printed as numbers: 0x17 becomes "status 0x17".
constexpr Named kStatuses[] = {
    {0x00, "Success"},
    {0x01, "Unknown HCI Command"},
    {0x02, "Unknown Connection Identifier"},
    {0x03, "Hardware Failure"},
    {0x04, "Page Timeout"},
    {0x05, "Authentication Failure"},
    {0x06, "PIN or Key Missing"},
    {0x07, "Memory Capacity Exceeded"},
    {0x08, "Connection Timeout"},
    {0x09, "Connection Limit Exceeded"},
    {0x0a, "Synchronous Connection Limit To A Device Exceeded"},
    {0x0b, "Connection Already Exists"},
    {0x0c, "Command Disallowed"},
    {0x0d, "Connection Rejected due to Limited Resources"},
    {0x0e, "Connection Rejected Due To Security Reasons"},
    {0x0f, "Connection Rejected due to Unacceptable BD_ADDR"},
    {0x10, "Connection Accept Timeout Exceeded"},
    {0x11, "Unsupported Feature or Parameter Value"},
    {0x12, "Invalid HCI Command Parameters"},
    {0x13, "Remote User Terminated Connection"},
    {0x14, "Remote Device Terminated Connection due to Low Resources"},
    {0x15, "Remote Device Terminated Connection due to Power Off"},
    {0x16, "Connection Terminated By Local Host"},
    {0x1a, "Unsupported Remote Feature"},
    {0x1f, "Unspecified Error"},
    {0x20, "Unsupported LMP Parameter Value"},
    {0x22, "LMP Response Timeout"},
    {0x23, "LMP Error Transaction Collision"},
    {0x24, "LMP PDU Not Allowed"},
    {0x28, "Instant Passed"},
    {0x2a, "Different Transaction Collision"},
    {0x30, "Parameter Out Of Mandatory Range"},
    {0x3a, "Controller Busy"},
    {0x3c, "Advertising Timeout"},
    {0x3e, "Connection Failed to be Established"},
    {0x45, "Packet Too Long"},
};

// The commands the library sends, and those the tool sends itself.
constexpr Named kCommands[] = {
    {kOpInquiry, "HCI_Inquiry"},
    {0x0402, "HCI_Inquiry_Cancel"},
    {kOpReset, "HCI_Reset"},
    {kOpSetEventFilter, "HCI_Set_Event_Filter"},
    {kOpWriteScanEnable, "HCI_Write_Scan_Enable"},
    {kOpReadLocalVersion, "HCI_Read_Local_Version_Information"},
    {kOpReadLocalCommands, "HCI_Read_Local_Supported_Commands"},
    {kOpReadBdAddr, "HCI_Read_BD_ADDR"},
    {kOpEnableDeviceUnderTest, "HCI_Enable_Device_Under_Test_Mode"},
    {kOpLeReceiverTest, "HCI_LE_Receiver_Test"},
    {kOpLeTransmitterTest, "HCI_LE_Transmitter_Test"},
    {kOpLeTestEnd, "HCI_LE_Test_End"},
    {0x2033, "HCI_LE_Receiver_Test [v2]"},
    {0x2034, "HCI_LE_Transmitter_Test [v2]"},
    {kOpVendorRfTest, "vendor RF test"},
    {kOpVendorSetTxPower, "vendor set Tx power"},
};

// An LE Meta event is named only as such; its subevent code is the first of the parameter bytes
// that describe() prints in hex.
constexpr Named kEvents[] = {
    {0x01, "Inquiry Complete"},
    {0x02, "Inquiry Result"},
    {0x03, "Connection Complete"},
    {0x04, "Connection Request"},
    {0x05, "Disconnection Complete"},
    {0x0e, "Command Complete"},
    {0x0f, "Command Status"},
    {0x10, "Hardware Error"},
    {0x13, "Number Of Completed Packets"},
    {0x22, "Inquiry Result with RSSI"},
    {0x2f, "Extended Inquiry Result"},
    {0x3e, "LE Meta"},
    {0xff, "Vendor"},
};

struct Bit {
  std::uint16_t opcode;
  CommandBit where;
};
// Each pair is the octet and the bit within it in the bitmap that Read Local Supported Commands
// returns: HCI_Reset at {5, 7} is mask 0x80 of octet 5. The numbers are fixed by the Bluetooth
// specification, so a new row must be taken from there.
constexpr Bit kBits[] = {
    {kOpInquiry, {0, 0}},
    {kOpReset, {5, 7}},
    {kOpSetEventFilter, {6, 0}},
    {kOpWriteScanEnable, {7, 7}},
    {kOpReadLocalVersion, {14, 3}},
    {kOpReadBdAddr, {15, 1}},
    {kOpEnableDeviceUnderTest, {16, 2}},
    {kOpLeReceiverTest, {28, 4}},
    {kOpLeTransmitterTest, {28, 5}},
    {kOpLeTestEnd, {28, 6}},
};

// The table's size is deduced from the array, so the tables need no end marker. The first row with
// the code wins, and null means there is none.
template <std::size_t N>
const char* find(const Named (&table)[N], unsigned code) {
  for (const Named& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// The pattern must take exactly one unsigned value. Text beyond 31 characters would be cut, which
// the patterns used here stay well under.
std::string format(const char* pattern, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Keyed by the macros because errno values differ between platforms.
constexpr Named kErrnos[] = {
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {ENXIO, "ENXIO"},
    {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EBUSY, "EBUSY"},
    {ENODEV, "ENODEV"},
    {EINVAL, "EINVAL"},
    {EMFILE, "EMFILE"},
    {ENOTTY, "ENOTTY"},
    {EPIPE, "EPIPE"},
    {ENOSYS, "ENOSYS"},
    {ENOTSOCK, "ENOTSOCK"},
    {ECONNRESET, "ECONNRESET"},
    {ENOTCONN, "ENOTCONN"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"},
    {EHOSTUNREACH, "EHOSTUNREACH"},
    {ENETUNREACH, "ENETUNREACH"},
    {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EPROTO, "EPROTO"},
};

}  // namespace

std::string status_name(std::uint8_t status) {
  const char* name = find(kStatuses, status);
  return name != nullptr ? name : format("status 0x%02x", status);
}

std::string command_name(std::uint16_t opcode) {
  const char* name = find(kCommands, opcode);
  return name != nullptr ? name : format("opcode 0x%04x", opcode);
}

std::string event_name(std::uint8_t code) {
  const char* name = find(kEvents, code);
  return name != nullptr ? name : format("event 0x%02x", code);
}

// The number is shown either way: "EIO (5)" for a known error on Linux, "errno (200)" for one
// without a row. A negative value matches no row after the cast, but is still printed with its
// sign.
std::string errno_name(int error) {
  const char* name = find(kErrnos, static_cast<unsigned>(error));
  return std::string(name != nullptr ? name : "errno") + " (" + std::to_string(error) + ")";
}

// Nothing here means that the table has no bit for the opcode, as for the vendor commands, not
// that the controller lacks the command.
std::optional<CommandBit> supported_commands_bit(std::uint16_t opcode) {
  for (const Bit& entry : kBits) {
    if (entry.opcode == opcode) return entry.where;
  }
  return std::nullopt;
}

// The whole length, type byte and header included, as the header announces it. Nothing means that
// the header is still incomplete and more bytes are needed; 0 means that the first byte starts no
// packet, so more bytes would not help. The event 04 0e 04 01 03 0c 00 gives 3 + 4 = 7.
std::optional<std::size_t> packet_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case kCommandPacket:
      if (bytes.size() < 4) return std::nullopt;
      return 4 + std::size_t{bytes[3]};
    case kAclPacket:
      if (bytes.size() < 5) return std::nullopt;
      // ACL data is the one type here with a two-byte length, low byte first: 1b 01 is 27 + 256 =
      // 283, so the packet is 288 bytes long.
      return 5 + (std::size_t{bytes[3]} | (std::size_t{bytes[4]} << 8));
    case kScoPacket:
      if (bytes.size() < 4) return std::nullopt;
      return 4 + std::size_t{bytes[3]};
    case kEventPacket:
      if (bytes.size() < 3) return std::nullopt;
      return 3 + std::size_t{bytes[2]};
    default:
      return 0;
  }
}

// The two answering events order their fields differently. Command Complete has the packet
// allowance at byte 3, the opcode at 4 and 5 and the return parameters from 6; Command Status has
// the status at 3, the allowance at 4 and the opcode at 5 and 6. Other events, and ones too short
// to hold their opcode, give nothing.
std::optional<Answer> answer_of(std::span<const std::uint8_t> packet) {
  if (packet.size() < 3 || packet[0] != kEventPacket) return std::nullopt;
  Answer answer;
  answer.event = packet[1];
  if (packet[1] == kEventCommandComplete && packet.size() >= 6) {
    answer.opcode = static_cast<std::uint16_t>(packet[4] | (packet[5] << 8));
    // A Command Complete may end after its opcode, without return parameters. has_status is then
    // false, and status must not be read as a success. In 04 0e 04 01 03 0c 00 the opcode is
    // 0x0c03 and the status 0x00.
    answer.has_status = packet.size() >= 7;
    if (answer.has_status) answer.status = packet[6];
    return answer;
  }
  if (packet[1] == kEventCommandStatus && packet.size() >= 7) {
    answer.status = packet[3];
    answer.has_status = true;
    answer.opcode = static_cast<std::uint16_t>(packet[5] | (packet[6] << 8));
    return answer;
  }
  return std::nullopt;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  char byte[4];
  for (const std::uint8_t value : bytes) {
    // The text is empty only for the first byte, so the spaces fall between bytes and none leads
    // or trails.
    std::snprintf(byte, sizeof byte, text.empty() ? "%02x" : " %02x", value);
    text += byte;
  }
  return text;
}

std::string describe(std::span<const std::uint8_t> packet, bool sent) {
  std::string line = sent ? "< " : "> ";
  const auto length = packet_length(packet);
  // Whole means exactly the length announced: too few bytes, too many, or a header cut short all
  // count as not whole.
  const bool whole = length && *length == packet.size();
  if (packet.empty()) return line + "(nothing)";
  switch (packet[0]) {
    case kCommandPacket:
      line += "Command";
      if (packet.size() >= 3) {
        const auto opcode = static_cast<std::uint16_t>(packet[1] | (packet[2] << 8));
        line += " " + command_name(opcode) + format(" (0x%04x)", opcode);
      }
      if (packet.size() > 4) line += " " + hex(packet.subspan(4));
      break;
    case kEventPacket:
      line += "Event";
      if (packet.size() >= 2) line += " " + event_name(packet[1]) + format(" (0x%02x)", packet[1]);
      // An event that answers a command shows the command and status by name and only the bytes
      // after them in hex. Any other event, or an answer cut too short to decode, shows everything
      // after its three-byte header.
      if (const auto answer = answer_of(packet)) {
        line += " " + command_name(answer->opcode);
        if (answer->has_status) {
          line += " status " + status_name(answer->status) + format(" (0x%02x)", answer->status);
        }
        // Both carry their status and opcode in the first seven bytes.
        constexpr std::size_t kShown = 7;
        if (packet.size() > kShown) line += " " + hex(packet.subspan(kShown));
      } else if (packet.size() > 3) {
        line += " " + hex(packet.subspan(3));
      }
      break;
    case kAclPacket:
      line += "ACL data";
      if (packet.size() >= 3) {
        // The connection handle is the low 12 bits; the upper four are the packet boundary and
        // broadcast flags. Bytes 01 20 make 0x2001, shown as handle 0x001.
        const unsigned handle = (unsigned{packet[1]} | (unsigned{packet[2]} << 8)) & 0x0fffU;
        line += format(" handle 0x%03x", handle);
      }
      // Only the amount of data is given, here and for SCO, so a whole data packet's contents stay
      // out of the line.
      if (packet.size() > 5) line += format(" %u bytes", static_cast<unsigned>(packet.size() - 5));
      break;
    case kScoPacket:
      line += "SCO data";
      if (packet.size() > 4) line += format(" %u bytes", static_cast<unsigned>(packet.size() - 4));
      break;
    default:
      // Returns at once: the bytes are already in the line, and a length of 0 would have them
      // repeated below as partial.
      return line + "bytes that start no packet: " + hex(packet);
  }
  // The raw bytes are added from the type byte on, because the branches above leave out header
  // fields such as the length.
  if (!whole) line += " (partial: " + hex(packet) + ")";
  return line;
}

}  // namespace bthw::tool::hci
