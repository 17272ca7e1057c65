// The simulated tester over bthw_sim_measure_tx and bthw_sim_send_packets.
#include "tester/sim.h"

#include <dlfcn.h>

#include <cstdio>

#include "sim_rf_tester.h"

namespace bthw::tool::tester {

namespace {

using MeasureTx = int (*)(bthw_sim_transmission*);
using SendPackets = int (*)(unsigned long long, double);

// Holds the two simulator functions as plain pointers. make_sim_tester builds the object only when
// both were found, so the methods call them without a null test; wait_ and trace_ may be empty and
// are tested before each call.
class SimTester final : public Tester {
 public:
  SimTester(MeasureTx measure, SendPackets send, std::function<void(double)> wait, Trace trace)
      : measure_(measure), send_(send), wait_(std::move(wait)), trace_(std::move(trace)) {}

  const char* kind() const override { return "sim"; }

  bool identify(std::string& identity, std::string&) override {
    identity = "simulated RF tester of the embedded simulated controller";
    return true;
  }
  bool reset(std::string&) override { return true; }

  bool measure_tx(const TxFacts& facts, Measurements& measured, std::string& error) override {
    // Zeroed first, so a field the simulator does not fill reads 0.
    bthw_sim_transmission sent{};
    if (trace_) trace_("measure_tx " + facts.step);
    // Only an answer of exactly 1 counts as a transmission; on any other, `measured` stays as the
    // caller had it.
    if (measure_(&sent) != 1) {
      error = "tester sim: the simulated controller transmits nothing to measure";
      return false;
    }
    // The names and their order are those of kTxMeasurements; the assignment replaces whatever the
    // vector held.
    measured = {{"tx_power_dbm", sent.tx_power_dbm},
                {"frequency_offset_khz", sent.frequency_offset_khz},
                {"frequency_drift_khz", sent.frequency_drift_khz},
                {"delta_f1_avg_khz", sent.delta_f1_avg_khz},
                {"delta_f2_max_khz", sent.delta_f2_max_khz},
                {"modulation_ratio", sent.modulation_ratio}};
    if (trace_) {
      char line[200];
      std::snprintf(line, sizeof line, "measured %.2f dBm, offset %.2f kHz", sent.tx_power_dbm,
                    sent.frequency_offset_khz);
      trace_(line);
    }
    return true;
  }

  bool send_packets(const SendOrder& order, std::uint64_t& sent, std::string& error) override {
    char line[200];
    std::snprintf(line, sizeof line, "send_packets %s: %llu packets at %g dBm", order.step.c_str(),
                  static_cast<unsigned long long>(order.packets), order.power_dbm);
    if (trace_) trace_(line);
    // The packets take their air time, one per interval.
    if (wait_) wait_(static_cast<double>(order.packets) * order.packet_interval_s);
    // The whole air time has passed by now: 1500 packets at the default 625e-6 s are 0.9375 s. On
    // a refusal `sent` is left unset.
    if (send_(order.packets, order.power_dbm) != 1) {
      error = "tester sim: the simulated controller runs no receiver test to send to";
      return false;
    }
    // The order is taken whole or refused, so the count sent is the count ordered.
    sent = order.packets;
    return true;
  }

  void stop() override {}

 private:
  MeasureTx measure_;
  SendPackets send_;
  std::function<void(double)> wait_;
  Trace trace_;
};

}  // namespace

std::unique_ptr<Tester> make_sim_tester(std::function<void(double seconds)> wait, Trace trace,
                                        std::string& error) {
  // RTLD_DEFAULT searches the libraries already loaded with global symbols, so the transport has
  // to be loaded that way before this call.
  const auto measure = reinterpret_cast<MeasureTx>(dlsym(RTLD_DEFAULT, "bthw_sim_measure_tx"));
  const auto send = reinterpret_cast<SendPackets>(dlsym(RTLD_DEFAULT, "bthw_sim_send_packets"));
  if (measure == nullptr || send == nullptr) {
    error =
        "tester sim: the loaded transport has no simulated controller to couple to: use "
        "the simulator (--transport sim) or another tester kind";
    return nullptr;
  }
  return std::make_unique<SimTester>(measure, send, std::move(wait), std::move(trace));
}

}  // namespace bthw::tool::tester
