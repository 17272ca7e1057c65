// A test session on one controller, the machinery a plan or a single operation runs its steps on:
// identify the controller through the transport, open it through the library, run a step (an
// operation) and diagnose it, leave the controller idle, close it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controller/exchange.h"
#include "controller/operations.h"
#include "log/log_sink.h"
#include "views/lines.h"

namespace bthw::tool {

// One operation as the station runs it: the standard HCI commands it sends (to skip it at once
// on a controller that does not list them) and how to run it.
struct Invocation {
  std::string op;    // its row of the registry
  std::string name;  // its row, "le-tx ch 19"
  std::vector<std::uint16_t> commands;
  std::function<Result(Tool&)> run;
};

// The error of a step the controller cannot run; its diagnosis says which command it lacks.
inline constexpr const char* kUnsupported = "not supported by this controller";

// The standard commands of each operation, for Invocation::commands.
std::vector<std::uint16_t> commands_of(const std::string& op);

class Station {
 public:
  explicit Station(Tool& tool) : tool_(tool) {}
  ~Station() { finish(); }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  enum class Reach {
    kReached,     // the transport opened (whether or not the controller answered)
    kRefused,     // the transport refused its setting (EINVAL): a usage error
    kUnreachable  // it could not open the controller; error() says why
  };
  // Reads the controller's identity through the transport, before the library opens it.
  Reach identify();
  const Identity& identity() const { return identity_; }
  const std::string& error() const { return error_; }
  // True once the controller answered neither its identity nor a step: the rest of a plan
  // would only wait out timeouts.
  bool silent() const { return silent_; }

  // Why the controller cannot run a step sending `commands`: the first one it does not list;
  // "" when it lists them all (or lists nothing).
  std::string unsupported(const std::vector<std::uint16_t>& commands) const;

  // Runs the step on the controller opened through the library (opened here when needed) and
  // returns its result with the library's ERROR lines and a diagnosis when it failed. After a
  // failed or aborted step, and after test mode and inquiry, the controller is left idle.
  Result run(const Invocation& step);

  // Leaves the controller idle: the library's readers stopped through it, then an HCI Reset
  // through HW_TEST_BT_reset (through the transport when that fails). Nothing when the last
  // thing done was a successful reset. False when no reset was taken; reset_error() says why.
  bool to_idle();
  // to_idle, then HW_TEST_BT_deinit.
  bool finish();
  const std::string& reset_error() const { return reset_error_; }

 private:
  bool open_library(Result& failure);
  void close_library();
  std::string diagnose(const log::StepLog& record, double call_seconds);
  // Sends the failed command again through the transport, with the library's controller
  // closed, to see what the controller answers; "" when it answers nothing.
  std::string probe(const std::vector<std::uint8_t>& command, double call_seconds);

  Tool& tool_;
  Identity identity_;
  bool transport_usable_ = false;
  std::string error_;
  bool library_open_ = false;
  bool dirty_ = false;  // something ran since the last successful reset
  bool silent_ = false;
  std::string reset_error_;  // of the last reset to_idle did not get taken
};

// Where a failed open points: "nothing serves /tmp/x (for BlueZ's virtual controller:
// scripts/btvirt.sh start)".
std::string reach_hint(int error);

}  // namespace bthw::tool
