// The RF tester beside the unit: it measures what the unit transmits and sends the packets the
// unit must receive, so that it knows how many it sent. One interface, four kinds: the
// simulated tester of the embedded simulated controller, an SCPI instrument over TCP through a
// profile, a plug program of the user's, and none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bthw::tool::tester {

// What the unit transmits, as a step knows it.
struct TxFacts {
  std::string step;                // "le-tx ch 19"
  std::string op;                  // the transmitting operation, as the registry names it
  std::optional<int> channel;      // an LE channel; none for the classic tests
  double frequency_mhz = 0;        // 2402 + 2 x channel; 0 when not known
  std::string phy;                 // "1m", "2m", "coded", "coded-s2"; "br" for the classic tests
  int length = 37;                 // payload bytes
  int payload = 0;                 // the payload pattern
  std::optional<int> power_level;  // test mode's
};

// What the tester is to send to the unit's receiver.
struct SendOrder {
  std::string step;
  std::string op;  // the receiving operation, as the registry names it
  std::optional<int> channel;
  double frequency_mhz = 0;
  std::string phy;
  std::uint64_t packets = 0;
  double power_dbm = 0;  // at the tester's port: the level wanted at the unit plus the path loss
  int length = 37;
  int payload = 0;
  double packet_interval_s = 625e-6;  // one packet per this many seconds
};

using Measurements = std::vector<std::pair<std::string, double>>;

// Every line of the conversation with the tester, for the run's log: "> *IDN?", "< ...".
using Trace = std::function<void(const std::string& line)>;

// Asked a few times a second while the station waits for the tester: true (a stop signal came)
// ends the wait at once, as an error.
using StopAsked = std::function<bool()>;

// The longest single wait between two questions to StopAsked.
inline constexpr int kStopPollMs = 100;

class Tester {
 public:
  virtual ~Tester() = default;
  virtual const char* kind() const = 0;
  // Each returns false with the reason in `error`, naming the tester and what to check.
  virtual bool identify(std::string& identity, std::string& error) = 0;
  virtual bool reset(std::string& error) = 0;
  virtual bool measure_tx(const TxFacts& facts, Measurements& measured, std::string& error) = 0;
  virtual bool send_packets(const SendOrder& order, std::uint64_t& sent, std::string& error) = 0;
  // At the end of the run; never fails.
  virtual void stop() = 0;
  // A tester other tools share is held from hold() to release(), a step's calls and all that the
  // unit does meanwhile, so that no other tool's calls come between them. False with the reason
  // (a stop while another had it). A tester of this tool's alone has nothing to hold.
  virtual bool hold(std::string& error) {
    (void)error;
    return true;
  }
  virtual void release() {}
};

// A tester held from here to the end of the scope; none (null) holds nothing.
class Held {
 public:
  Held(Tester* tester, std::string& error)
      : tester_(tester), ok_(tester == nullptr || tester->hold(error)) {}
  ~Held() {
    if (tester_ != nullptr && ok_) tester_->release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool ok() const { return ok_; }

 private:
  Tester* tester_;
  bool ok_;
};

// The names a transmitter step's measurements may have, as the testers give them.
inline constexpr const char* kTxMeasurements[] = {"tx_power_dbm",        "frequency_offset_khz",
                                                  "frequency_drift_khz", "delta_f1_avg_khz",
                                                  "delta_f2_max_khz",    "modulation_ratio"};

// An LE channel's centre frequency.
inline double le_frequency_mhz(int channel) { return 2402.0 + 2.0 * channel; }

}  // namespace bthw::tool::tester
