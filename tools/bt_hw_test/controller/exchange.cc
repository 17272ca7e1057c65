// The tool's exchanges through the vendor entry points, framed by each event's own length.
#include "controller/exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "controller/signals.h"
#include "log/hci.h"

namespace bthw::tool {

namespace {

// Events of other kinds that may come before the answer (inquiry results still arriving, a
// tester's packets): skipped, up to this many.
constexpr int kMaxSkipped = 64;

// The format must take exactly one unsigned value; the result is cut at 31 characters.
std::string hex16(const char* format, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::vector<std::uint8_t> command_packet(std::uint16_t opcode,
                                         const std::vector<std::uint8_t>& parameters) {
  std::vector<std::uint8_t> packet(4 + parameters.size());
  packet[0] = hci::kCommandPacket;
  // The opcode goes out low byte first: 0x1009 becomes 09 10. Session::command puts it together
  // again from these two bytes to recognise the answer.
  packet[1] = static_cast<std::uint8_t>(opcode);
  packet[2] = static_cast<std::uint8_t>(opcode >> 8);
  // The length field is a single byte, so parameters must not be longer than 255 bytes.
  packet[3] = static_cast<std::uint8_t>(parameters.size());
  std::copy(parameters.begin(), parameters.end(), packet.begin() + 4);
  return packet;
}

std::string Identity::address_text() const {
  if (!address) return "";
  char text[24];
  const auto& a = *address;
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

std::string Identity::bluetooth_version() const {
  static constexpr const char* kVersions[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0",
                                              "4.0",  "4.1", "4.2", "5.0", "5.1", "5.2",
                                              "5.3",  "5.4", "6.0", "6.1"};
  if (!hci_version) return "";
  // The version number is the index into the table: 0x0c gives "5.3". The table ends at 0x0f, and
  // a higher number is shown in hex instead.
  if (*hci_version < std::size(kVersions)) return kVersions[*hci_version];
  return hex16("(HCI version 0x%02x)", *hci_version);
}

bool Identity::supports(std::uint16_t opcode) const {
  // With no list read, nothing is ruled out.
  if (!commands) return true;
  const auto bit = hci::supported_commands_bit(opcode);
  if (!bit) return true;
  return ((static_cast<unsigned>((*commands)[bit->octet]) >> bit->bit) & 1U) != 0;
}

std::string Identity::summary() const {
  // The problem is shown only when both address and version are missing; with either one known,
  // the summary leaves it out.
  if (!address && !hci_version) {
    return "controller unidentified" + (problem.empty() ? "" : ": " + problem);
  }
  std::string text = "controller " + (address ? address_text() : "(address unknown)");
  if (hci_version) {
    text += ", Bluetooth " + bluetooth_version() + " (HCI " + hex16("0x%02x", *hci_version) +
            " rev " + hex16("0x%04x", hci_revision) + "), manufacturer " +
            hex16("0x%04x", manufacturer);
  }
  return text;
}

bool Session::open() {
  // Opening again keeps the descriptor already held, so init runs once per open session.
  if (fd_ >= 0) return true;
  if (transport_.init == nullptr) {
    error_ = ENOSYS;
    return false;
  }
  // Cleared so that an init that fails without setting errno does not report a value left by an
  // earlier call.
  errno = 0;
  const BlockingCall call("bt_init");
  fd_ = transport_.init();
  if (fd_ < 0) {
    error_ = errno;
    fd_ = -1;
    return false;
  }
  return true;
}

void Session::close() {
  if (fd_ < 0) return;
  // A transport may lack restore. Resetting fd_ afterwards makes a second close, or the destructor
  // after an explicit one, do nothing.
  if (transport_.restore != nullptr) transport_.restore(fd_);
  fd_ = -1;
}

bool Session::read(std::uint8_t* buffer, std::uint32_t length) {
  // A packet whose header announces no payload asks for zero bytes here; it must not wait on the
  // transport.
  if (length == 0) return true;
  const BlockingCall call("bt_receive_data");
  if (transport_.receive(fd_, buffer, length) < 0) {
    error_ = errno;
    return false;
  }
  return true;
}

std::optional<Event> Session::command(const std::vector<std::uint8_t>& packet, bool* any_byte) {
  if (any_byte != nullptr) *any_byte = false;
  // Four bytes are the indicator, the opcode and the parameter length. This early return leaves
  // error_ as it was.
  if (fd_ < 0 || packet.size() < 4) return std::nullopt;
  const auto opcode = static_cast<std::uint16_t>(packet[1] | (packet[2] << 8));
  {
    const BlockingCall call("bt_send_data");
    if (transport_.send(fd_, packet.data(), static_cast<std::uint32_t>(packet.size())) < 0) {
      error_ = errno;
      return std::nullopt;
    }
  }
  // The bound is inclusive: up to 65 packets are read, so the answer may follow 64 others.
  for (int skipped = 0; skipped <= kMaxSkipped; ++skipped) {
    std::uint8_t header[5] = {};
    if (!read(header, 1)) return std::nullopt;
    // Set as soon as an indicator arrives, so a packet that breaks off later still counts as a
    // sign of life.
    if (any_byte != nullptr) *any_byte = true;
    // A controller sends events, ACL and SCO data; never a command.
    const std::size_t header_length =
        header[0] == hci::kCommandPacket ? 0 : hci::header_length(header[0]);
    // Without a header length the end of this packet cannot be found, nor the start of the next,
    // so reading stops here.
    if (header_length == 0) {
      error_ = EPROTO;
      return std::nullopt;
    }
    if (!read(header + 1, static_cast<std::uint32_t>(header_length - 1))) return std::nullopt;
    // This length counts the header too. The buffer is grown to it, and only the bytes after the
    // header are still to be read.
    const std::size_t length = *hci::packet_length(std::span(header, header_length));
    Event event;
    event.bytes.assign(header, header + header_length);
    event.bytes.resize(length);
    if (!read(event.bytes.data() + header_length,
              static_cast<std::uint32_t>(length - header_length))) {
      return std::nullopt;
    }
    const auto answer = hci::answer_of(event.bytes);
    // Answers to other opcodes, such as one left over from an earlier command, are skipped like
    // any other packet.
    if (answer && answer->opcode == opcode) return event;
  }
  error_ = EPROTO;
  return std::nullopt;
}

Identity Session::identify() {
  Identity identity;
  bool any = false;
  // Sends one parameterless command and passes its event on only if it is a Command Complete with
  // status 0 and at least `least` bytes, so the code below can index it without further checks.
  // The first failure is the one kept in problem.
  const auto complete = [&](std::uint16_t opcode, std::size_t least) -> std::optional<Event> {
    auto event = command(command_packet(opcode), &any);
    // Each command resets `any`, so answered gathers it across them.
    identity.answered = identity.answered || any;
    if (!event) {
      if (identity.problem.empty()) {
        identity.problem = hci::command_name(opcode) + ": " +
                           (any ? "no answer of it" : "no answer") + ", " + hci::errno_name(error_);
      }
      return std::nullopt;
    }
    // Can be dereferenced unchecked: command returns only events in which answer_of found this
    // opcode.
    const auto answer = hci::answer_of(event->bytes);
    if (answer->event != hci::kEventCommandComplete || !answer->has_status || answer->status != 0 ||
        event->bytes.size() < least) {
      if (identity.problem.empty()) {
        const std::string name = hci::command_name(opcode);
        if (answer->has_status && answer->status != 0) {
          identity.problem = name + " refused: " + hci::status_name(answer->status);
        } else if (answer->event != hci::kEventCommandComplete) {
          identity.problem = name + " answered by a Command Status, not its Command Complete";
        } else {
          // A Command Complete that stops before its status or its return parameters.
          identity.problem = name + " answered by a short Command Complete: " +
                             std::to_string(event->bytes.size()) + " bytes of the " +
                             std::to_string(least) + " it has";
        }
      }
      return std::nullopt;
    }
    return event;
  };
  // Command Complete: 04 0e len, 1 credit, 2 opcode, status, then the return parameters at 7.
  if (const auto event = complete(hci::kOpReadBdAddr, 13)) {
    std::array<std::uint8_t, 6> address{};
    // The address arrives least significant byte first and is turned round: bytes[12] becomes
    // address[0] and bytes[7] becomes address[5].
    for (std::size_t i = 0; i < 6; ++i) address[i] = event->bytes[7 + 5 - i];
    identity.address = address;
  }
  // Total silence ends it here, so the remaining commands do not each wait on a dead controller. A
  // refusal does not: the version and command list are still asked for.
  if (!identity.answered) return identity;
  if (const auto event = complete(hci::kOpReadLocalVersion, 15)) {
    const auto& b = event->bytes;
    identity.hci_version = b[7];
    // Two-byte fields are low byte first: 34 12 reads as 0x1234.
    identity.hci_revision = static_cast<std::uint16_t>(b[8] | (b[9] << 8));
    identity.lmp_version = b[10];
    identity.manufacturer = static_cast<std::uint16_t>(b[11] | (b[12] << 8));
    identity.lmp_subversion = static_cast<std::uint16_t>(b[13] | (b[14] << 8));
  }
  // If this fails, commands stays empty and supports() answers true for every opcode.
  if (const auto event = complete(hci::kOpReadLocalCommands, 7 + 64)) {
    std::array<std::uint8_t, 64> commands{};
    for (std::size_t i = 0; i < 64; ++i) commands[i] = event->bytes[7 + i];
    identity.commands = commands;
  }
  return identity;
}

}  // namespace bthw::tool
