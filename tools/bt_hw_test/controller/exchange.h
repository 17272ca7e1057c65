// The tool's own use of the vendor transport, before the library opens the controller and after
// it has closed it: the controller's identity, a command's answer for a diagnosis, an HCI Reset
// that skips whatever else the controller sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/library.h"

namespace bthw::tool {

// Who the controller says it is. Fields stay empty when it did not answer them.
struct Identity {
  bool answered = false;                               // some byte came back at all
  std::optional<std::array<std::uint8_t, 6>> address;  // most significant byte first
  std::optional<std::uint8_t> hci_version;
  std::uint16_t hci_revision = 0;
  std::uint8_t lmp_version = 0;
  std::uint16_t manufacturer = 0;
  std::uint16_t lmp_subversion = 0;
  std::optional<std::array<std::uint8_t, 64>> commands;  // Read_Local_Supported_Commands
  std::string problem;                                   // why a part is missing, for a person

  // "00:1b:dc:f2:aa:01"; empty when unknown.
  std::string address_text() const;
  // "5.3"; empty when unknown.
  std::string bluetooth_version() const;
  // False only when the controller listed its commands and this standard one is not among
  // them; vendor commands are never listed, so they count as supported.
  bool supports(std::uint16_t opcode) const;
  // "controller 00:1b:dc:f2:aa:01, Bluetooth 5.3 (HCI 0x0c rev 0x1234), manufacturer 0x005d"
  std::string summary() const;
};

// One H4 event read whole.
struct Event {
  std::vector<std::uint8_t> bytes;  // indicator first
};

class Session {
 public:
  explicit Session(const Transport& transport) : transport_(transport) {}
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // bt_init; false with errno kept in error() when it fails.
  bool open();
  void close();
  bool is_open() const { return fd_ >= 0; }
  int error() const { return error_; }

  // Sends a command and reads events until the Command Complete or Command Status of its
  // opcode, skipping others (at most a few dozen); nullopt when a read failed first (the
  // errno in error()) or nothing of it came. `any_byte` tells whether anything came at all.
  std::optional<Event> command(const std::vector<std::uint8_t>& packet, bool* any_byte = nullptr);

  // Read_BD_ADDR, Read_Local_Version_Information, Read_Local_Supported_Commands. Stops at the
  // first that gets no byte at all.
  Identity identify();

 private:
  bool read(std::uint8_t* buffer, std::uint32_t length);

  const Transport& transport_;
  std::int32_t fd_ = -1;
  int error_ = 0;
};

// An HCI command packet with H4 indicator.
std::vector<std::uint8_t> command_packet(std::uint16_t opcode,
                                         const std::vector<std::uint8_t>& parameters = {});

}  // namespace bthw::tool
