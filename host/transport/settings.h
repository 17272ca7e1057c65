// The host transport's settings, read from the environment when a controller is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim_controller.h"

namespace bthw::transport {

inline constexpr const char* kTransportVariable = "BTHW_TRANSPORT";
inline constexpr const char* kTimeoutVariable = "BTHW_TRANSPORT_TIMEOUT_MS";
inline constexpr const char* kTimeScaleVariable = "BTHW_SIM_TIME_SCALE";
inline constexpr const char* kCaptureVariable = "BTHW_BTSNOOP";
inline constexpr const char* kLeLossVariable = "BTHW_SIM_LE_LOSS";

inline constexpr std::uint32_t kDefaultBaud = 115200;
inline constexpr std::chrono::milliseconds kDefaultTimeout{1000};

enum class Backend { kSim, kUnix, kTcp, kSerial, kHci };

struct Settings {
  Backend backend = Backend::kSim;
  const sim::Scenario* scenario = nullptr;  // sim
  std::string path;                         // unix socket or serial device
  std::string host;                         // tcp
  std::string port;                         // tcp
  std::uint32_t baud = kDefaultBaud;        // serial
  bool flow_control = false;                // serial, RTS/CTS
  std::uint16_t device = 0;                 // hci: the kernel's controller number, hciN
  std::chrono::milliseconds timeout = kDefaultTimeout;
  double time_scale = 1.0;   // real seconds per simulated second
  std::string capture_path;  // empty for no capture
  // sim: the fraction of LE receiver packets lost per channel, over the scenario's own.
  std::vector<std::pair<std::uint8_t, double>> le_rx_loss;
};

// A scheme of BTHW_TRANSPORT, the word before its colon.
struct Scheme {
  std::string_view name;  // "serial"
  std::string_view form;  // "serial:DEVICE[,BAUD][,flow]", as the help text gives it
  bool stands_alone;      // "sim" alone names the default scenario
};

// The forms of every scheme for a help text: "sim, sim:SCENARIO, unix:PATH, ...".
std::string transport_forms();

// True when `text` is a scheme's name alone (where it may stand alone) or a scheme's name, a
// colon and something after it; what follows the colon is checked when a controller is opened.
bool names_a_scheme(std::string_view text);

// Checks `text` as BTHW_TRANSPORT reads it, what follows the scheme included, without opening
// anything; false with what is wrong with it ("unknown transport" for an unknown scheme).
bool check_transport(std::string_view text, std::string& reason);

// Returns the variable's value, or null when it is not set.
using Environment = std::function<const char*(const char* name)>;

// Reads every setting. A malformed value gives false and a one-line reason that names the
// variable and what it accepts.
bool read_settings(const Environment& environment, Settings& settings, std::string& reason);

}  // namespace bthw::transport
