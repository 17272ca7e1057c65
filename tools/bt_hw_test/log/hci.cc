// The tables of names and the packet lines.
#include "log/hci.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace bthw::tool::hci {

namespace {

// Turns HCI codes and H4 packets into text by linear search in constant tables, and decodes just
// enough of a packet to find its length and the command it answers. A packet line is built by
// describe, which puts a Text over a buffer and has describe_packet append to it; that uses
// answer_of to name the command behind an event and packet_length to tell whether the bytes are
// one whole packet. The tables are constant and each Text belongs to one call, so no state is
// shared and calls need no order.
struct Named {
  unsigned code;
  const char* name;
};

// Codes missing here are still shown, by number: 0x17 has no entry and comes out as "status 0x17".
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

// Codes mean something only within their own table: 0x3e is LE Meta here but a failed connection
// in kStatuses, so a lookup must name the right table.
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
// Each pair is octet, then bit within it: HCI_Reset is bit 7 of octet 5.
// HCI_Read_Local_Supported_Commands has no entry, so a lookup of it gives nullopt just as a vendor
// command does.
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

// N is deduced from the array, so a table can grow without a count to keep in step. The first
// match wins, and nullptr leaves the fallback text to the caller.
template <std::size_t N>
const char* find(const Named (&table)[N], unsigned code) {
  for (const Named& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// Keyed by the platform's own macros, so the numbers follow the system the tool is built for.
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
    {EEXIST, "EEXIST"},
    {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ENOTTY, "ENOTTY"},
    {EFBIG, "EFBIG"},
    {ENOSPC, "ENOSPC"},
    {EROFS, "EROFS"},
    {EPIPE, "EPIPE"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOSYS, "ENOSYS"},
    {ELOOP, "ELOOP"},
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

// Text appended to a fixed buffer; what does not fit is cut off. No allocation, no printf: -v
// makes a line per packet of a monitor that may read hundreds of thousands a second.
class Text {
 public:
  // The buffer is borrowed: it must outlive the Text, and it gets no terminating zero, so readers
  // need length().
  Text(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

  Text& operator<<(std::string_view text) {
    // length_ never passes capacity_, so the subtraction cannot wrap. With 4 bytes of capacity and
    // 3 used, "abc" adds only its "a".
    const std::size_t n = std::min(text.size(), capacity_ - length_);
    std::memcpy(data_ + length_, text.data(), n);
    length_ += n;
    return *this;
  }
  // "0x" and the value in `digits` lower-case hex digits.
  void hex(unsigned value, int digits) {
    *this << "0x";
    // Highest digit first: four digits use shifts 12, 8, 4 and 0, so 0x0c03 keeps its leading
    // zero. Bits above the asked digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      put(kDigits[(value >> shift) & 0xfU]);
  }
  void decimal(std::size_t value) {
    // The largest 64-bit value has 20 digits, so 24 is enough. Remainders come lowest digit first,
    // hence the filling from the end; the do-while makes zero print as "0".
    char digits[24];
    std::size_t n = 0;
    do {
      digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    *this << std::string_view(digits + sizeof digits - n, n);
  }
  // The bytes as "aa bb cc".
  void bytes(std::span<const std::uint8_t> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) put(' ');
      put(kDigits[values[i] >> 4]);
      put(kDigits[values[i] & 0xfU]);
    }
  }
  // A blank and the bytes, if there are any.
  void more_bytes(std::span<const std::uint8_t> values) {
    if (values.empty()) return;
    put(' ');
    bytes(values);
  }
  // The table's name for the code, else the fallback and the code in hex.
  template <std::size_t N>
  void name(const Named (&table)[N], unsigned code, std::string_view fallback, int digits) {
    if (const char* known = find(table, code)) {
      *this << known;
    } else {
      *this << fallback;
      hex(code, digits);
    }
  }
  // The name, then the code itself: "HCI_Reset (0x0c03)".
  template <std::size_t N>
  void named_code(const Named (&table)[N], unsigned code, std::string_view fallback, int digits) {
    name(table, code, fallback, digits);
    *this << " (";
    hex(code, digits);
    *this << ")";
  }
  std::size_t length() const { return length_; }

 private:
  static constexpr char kDigits[] = "0123456789abcdef";
  void put(char c) {
    // Once the buffer is full, further characters are dropped, which keeps the bound that
    // operator<< relies on.
    if (length_ < capacity_) data_[length_++] = c;
  }
  char* data_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

// A name from a table as a string.
template <std::size_t N>
std::string name_text(const Named (&table)[N], unsigned code, std::string_view fallback,
                      int digits) {
  // The longest name in the tables, a status of 56 characters, fits; a name of more than 64 would
  // be cut without notice.
  char buffer[64];
  Text text(buffer, sizeof buffer);
  text.name(table, code, fallback, digits);
  return {buffer, text.length()};
}

// The bytes of the packet past its first `n`, if it has more.
std::span<const std::uint8_t> after(std::span<const std::uint8_t> packet, std::size_t n) {
  // subspan must not start past the end, so a packet shorter than n gives an empty span, for which
  // more_bytes prints nothing.
  return packet.size() > n ? packet.subspan(n) : std::span<const std::uint8_t>{};
}

// The line for the packet; bytes past the capacity are cut off.
void describe_packet(Text& line, std::span<const std::uint8_t> packet, bool sent) {
  line << (sent ? "< " : "> ");
  if (packet.empty()) {
    line << "(nothing)";
    return;
  }
  switch (packet[0]) {
    case kCommandPacket:
      line << "Command";
      if (packet.size() >= 3) {
        // Opcodes travel low byte first: 03 0c is 0x0c03, HCI_Reset.
        const auto opcode = static_cast<std::uint16_t>(packet[1] | (packet[2] << 8));
        line << " ";
        line.named_code(kCommands, opcode, "opcode ", 4);
      }
      // Skips the indicator, the two opcode bytes and the length byte, leaving the parameters.
      line.more_bytes(after(packet, 4));
      break;
    case kEventPacket:
      line << "Event";
      if (packet.size() >= 2) {
        line << " ";
        line.named_code(kEvents, packet[1], "event ", 2);
      }
      // The bytes 04 0e 04 01 03 0c 00 become "> Event Command Complete (0x0e) HCI_Reset status
      // Success (0x00)". Events that answer no command, or are too short to tell, show all their
      // parameters in hex instead.
      if (const auto answer = answer_of(packet)) {
        line << " ";
        line.name(kCommands, answer->opcode, "opcode ", 4);
        if (answer->has_status) {
          line << " status ";
          line.named_code(kStatuses, answer->status, "status ", 2);
        }
        // Both carry their status and opcode in the first seven bytes.
        line.more_bytes(after(packet, 7));
      } else {
        line.more_bytes(after(packet, 3));
      }
      break;
    case kAclPacket:
      line << "ACL data";
      if (packet.size() >= 3) {
        line << " handle ";
        // The handle is the low 12 bits; the top four are flags. The bytes 40 20 make 0x2040,
        // shown as handle 0x040.
        line.hex((unsigned{packet[1]} | (unsigned{packet[2]} << 8)) & 0x0fffU, 3);
      }
      // Counts the payload bytes actually present after the header, not the length the header
      // declares.
      if (packet.size() > 5) {
        line << " ";
        line.decimal(packet.size() - 5);
        line << " bytes";
      }
      break;
    case kScoPacket:
      line << "SCO data";
      if (packet.size() > 4) {
        line << " ";
        line.decimal(packet.size() - 4);
        line << " bytes";
      }
      break;
    default:
      // Returns before the length check below: packet_length gives 0 for such bytes, which would
      // print them a second time as partial.
      line << "bytes that start no packet: ";
      line.bytes(packet);
      return;
  }
  const auto length = packet_length(packet);
  // An unfinished header or a total that differs from the bytes at hand adds the raw packet. For
  // 04 0e 04 01 the header promises 3 + 4 = 7 bytes but 4 are there.
  if (!length || *length != packet.size()) {
    line << " (partial: ";
    line.bytes(packet);
    line << ")";
  }
}

}  // namespace

std::string status_name(std::uint8_t status) { return name_text(kStatuses, status, "status ", 2); }

std::string command_name(std::uint16_t opcode) {
  return name_text(kCommands, opcode, "opcode ", 4);
}

std::string event_name(std::uint8_t code) { return name_text(kEvents, code, "event ", 2); }

std::string errno_name(int error) {
  // A negative error turns into a large unsigned value that matches no entry, while the number
  // printed keeps its sign: "errno (-1)".
  const char* name = find(kErrnos, static_cast<unsigned>(error));
  return std::string(name != nullptr ? name : "errno") + " (" + std::to_string(error) + ")";
}

std::optional<CommandBit> supported_commands_bit(std::uint16_t opcode) {
  for (const Bit& entry : kBits) {
    if (entry.opcode == opcode) return entry.where;
  }
  return std::nullopt;
}

// The 0 for an unknown indicator is a marker that packet_length tests for, so no real packet type
// may return it.
std::size_t header_length(std::uint8_t indicator) {
  switch (indicator) {
    case kCommandPacket:
    case kScoPacket:
      return 4;
    case kAclPacket:
      return 5;
    case kEventPacket:
      return 3;
    default:
      return 0;
  }
}

std::optional<std::size_t> packet_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t header = header_length(bytes[0]);
  // Tested before the size, so that bytes which can never become a packet give 0, while nullopt
  // means more bytes may settle it.
  if (header == 0) return 0;
  // Guards the reads of the length bytes below.
  if (bytes.size() < header) return std::nullopt;
  // ACL counts its payload in two bytes, little-endian; the others in the header's last byte.
  const std::size_t payload = bytes[0] == kAclPacket
                                  ? (std::size_t{bytes[3]} | (std::size_t{bytes[4]} << 8))
                                  : std::size_t{bytes[header - 1]};
  // The result may exceed bytes.size(), so callers compare before they slice. An ACL header 02 40
  // 20 05 00 gives 5 + 5 = 10.
  return header + payload;
}

std::optional<Answer> answer_of(std::span<const std::uint8_t> packet) {
  if (packet.size() < 3 || packet[0] != kEventPacket) return std::nullopt;
  Answer answer;
  answer.event = packet[1];
  // Byte 3 is the count of commands the controller will accept, bytes 4 and 5 the opcode, and byte
  // 6 the first return parameter, taken as the status. Six bytes already name the command, so
  // has_status tells whether the seventh came.
  if (packet[1] == kEventCommandComplete && packet.size() >= 6) {
    answer.opcode = static_cast<std::uint16_t>(packet[4] | (packet[5] << 8));
    answer.has_status = packet.size() >= 7;
    if (answer.has_status) answer.status = packet[6];
    return answer;
  }
  // Here the status comes first, in byte 3, and the opcode follows the command count, in bytes 5
  // and 6.
  if (packet[1] == kEventCommandStatus && packet.size() >= 7) {
    answer.status = packet[3];
    answer.has_status = true;
    answer.opcode = static_cast<std::uint16_t>(packet[5] | (packet[6] << 8));
    return answer;
  }
  return std::nullopt;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  // n bytes need 3n - 1 characters, as the first has no blank before it; the resize drops the
  // spare one, and empty input stays empty.
  std::string text(bytes.size() * 3, '\0');
  Text out(text.data(), text.size());
  out.bytes(bytes);
  text.resize(out.length());
  return text;
}

// No terminating zero or line feed is written; show_packet in the log sink adds its own line feed
// at the returned length.
std::size_t describe(std::span<char> line, std::span<const std::uint8_t> packet, bool sent) {
  Text out(line.data(), line.size());
  describe_packet(out, packet, sent);
  return out.length();
}

std::string describe(std::span<const std::uint8_t> packet, bool sent) {
  // Its hex at most twice (a partial packet), and the names.
  std::string line(packet.size() * 6 + 160, '\0');
  // The string converts to a span of char, which picks the overload above rather than this one. It
  // fills the string in place before the resize trims it.
  line.resize(describe(line, packet, sent));
  return line;
}

}  // namespace bthw::tool::hci
