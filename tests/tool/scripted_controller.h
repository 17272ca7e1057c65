// A controller that misbehaves, served on a unix socket for the tool to reach as
// BTHW_TRANSPORT=unix:PATH: it answers the library's commands as a controller of this vendor
// does, refuses any other, and once it has answered the trigger command it turns hostile.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "scratch.h"

namespace tool_test {

// HCI_Inquiry, the one command the controller answers with a Command Status.
inline constexpr std::uint16_t kInquiry = 0x0401;

class ScriptedController {
 public:
  enum class Hostility {
    kHangUp,      // closes the link
    kDrip,        // announces an ACL packet of 500 bytes, then sends one byte every 100 ms
    kFlood,       // sends Inquiry Results, each with a new address, without end
    kHalfPacket,  // sends the first half of a Command Complete, then nothing, the link kept open
  };

  // Serves connections one after another until destroyed; trigger is an opcode.
  ScriptedController(Hostility hostility, std::uint16_t trigger);
  ~ScriptedController();
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  // The BTHW_TRANSPORT value that reaches it.
  std::string transport() const { return "unix:" + socket_path_; }
  // Whether the trigger command has arrived.
  bool triggered() const { return triggered_.load(); }
  // Bytes of the dripped packet's data sent so far.
  int dripped() const { return dripped_.load(); }

 private:
  void serve();
  void converse(int link);
  void turn_hostile(int link);

  const Hostility hostility_;
  const std::uint16_t trigger_;
  test_files::Scratch directory_{"bthw-scripted", "/tmp/"};  // short enough for a socket
  std::string socket_path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to end the server
  std::atomic<bool> stopping_{false};
  std::atomic<bool> triggered_{false};
  std::atomic<int> dripped_{0};
  std::thread server_;
};

}  // namespace tool_test
