// The operations' rows, and each one's runner: a step's arguments, by their plan names, into the
// library's arguments.
#include "controller/registry.h"

#include <cmath>
#include <initializer_list>

#include "log/hci.h"

namespace bthw::tool {

namespace {

// LE RF channels: 0 to 39, 2402 to 2480 MHz.
constexpr std::uint64_t kLastLeChannel = 39;

using Kind = ArgumentKind;

template <typename T>
T get(const Json& arguments, const char* key) {
  return arguments.at(key).get<T>();
}

TesterOrder tester_order(const Json& a) {
  TesterOrder order;
  if (a.contains("tester_packets")) order.packets = get<std::uint64_t>(a, "tester_packets");
  if (a.contains("tester_power_dbm")) order.power_dbm = get<double>(a, "tester_power_dbm");
  return order;
}

Result run_reset(Tool& tool, const Json&) { return reset(tool); }

Result run_tx_only(Tool& tool, const Json& a) {
  TxOnlyArgs args;
  args.test_type = get<std::uint8_t>(a, "test_type");
  args.byte_7 = get<std::uint8_t>(a, "byte_7");
  args.byte_8 = get<std::uint8_t>(a, "byte_8");
  args.byte_12 = get<std::uint8_t>(a, "byte_12");
  args.bytes_13_14 = get<std::uint16_t>(a, "bytes_13_14");
  args.duration = get<double>(a, "duration_s");
  return tx_only(tool, args);
}

Result run_nonsignal_rx(Tool& tool, const Json& a) {
  NonSignalRxArgs args;
  args.byte_5 = get<std::uint8_t>(a, "byte_5");
  args.byte_9 = get<std::uint8_t>(a, "byte_9");
  args.byte_12 = get<std::uint8_t>(a, "byte_12");
  args.bytes_21_24 = get<std::uint32_t>(a, "bytes_21_24");
  args.duration = get<double>(a, "duration_s");
  args.tester = tester_order(a);
  return nonsignal_rx(tool, args);
}

Result run_test_mode(Tool& tool, const Json& a) {
  TestModeArgs args;
  args.power_level = get<std::uint32_t>(a, "power_level");
  args.duration = get<double>(a, "duration_s");
  return test_mode(tool, args);
}

Result run_inquiry(Tool& tool, const Json& a) {
  InquiryArgs args;
  args.timeout = get<double>(a, "timeout_s");
  return inquiry(tool, args);
}

Result run_le_tx(Tool& tool, const Json& a) {
  LeTxArgs args;
  args.channel = get<std::uint8_t>(a, "channel");
  args.payload = get<std::uint8_t>(a, "payload");
  args.duration = get<double>(a, "duration_s");
  if (a.contains("phy")) args.phy = parse_le_phy(a["phy"].get<std::string>());
  if (a.contains("length")) args.length = get<std::uint8_t>(a, "length");
  return le_tx(tool, args);
}

Result run_le_rx(Tool& tool, const Json& a) {
  LeRxArgs args;
  args.channel = get<std::uint8_t>(a, "channel");
  args.duration = get<double>(a, "duration_s");
  if (a.contains("window_s")) args.window = get<double>(a, "window_s");
  if (a.contains("phy")) args.phy = parse_le_phy(a["phy"].get<std::string>());
  if (a.contains("length")) args.length = get<std::uint8_t>(a, "length");
  if (a.contains("modulation_index")) {
    args.modulation_index = get<std::uint8_t>(a, "modulation_index");
  }
  args.tester = tester_order(a);
  if (a.contains("expected")) {
    args.expected = get<std::uint32_t>(a, "expected");
  } else if (a.contains("expected_rate")) {
    // What was sent is the rate times the window that really ran, which the step measures.
    const double packets = std::round(get<double>(a, "expected_rate") * args.duration);
    if (packets < 1) {
      return Result::failure("le-rx",
                             text("expected_rate %g x duration_s %g gives %.0f packets: no "
                                  "error rate",
                                  get<double>(a, "expected_rate"), args.duration, packets));
    }
    args.expected_rate = get<double>(a, "expected_rate");
  }
  return le_rx(tool, args);
}

// What a transmitter's measurement reports (the RF tester's, when the run has one), then the
// operation's own.
std::vector<MeasurementSpec> transmitter_measurements(std::initializer_list<MeasurementSpec> own) {
  std::vector<MeasurementSpec> measurements = {
      {"tx_power_dbm", "dBm", false},        {"frequency_offset_khz", "kHz", false},
      {"frequency_drift_khz", "kHz", false}, {"delta_f1_avg_khz", "kHz", false},
      {"delta_f2_max_khz", "kHz", false},    {"modulation_ratio", "", false}};
  measurements.insert(measurements.end(), own);
  return measurements;
}

}  // namespace

const std::vector<Operation>& operations() {
  static const std::vector<Operation> rows = {
      {.name = "reset",
       .arguments = {},
       .measurements = {},
       .swept_channel = false,
       .commands = {hci::kOpReset},
       .rf_test = false,
       .uses_tester = false,
       .idle_after = false,
       .run = run_reset},
      {.name = "tx-only",
       .arguments = {{"test_type", Kind::kUnsigned, 0xff, 0, true},
                     {"byte_7", Kind::kUnsigned, 0xff, 0, true},
                     {"byte_8", Kind::kUnsigned, 0xff, 0, true},
                     {"byte_12", Kind::kUnsigned, 0xff, 0, true},
                     {"bytes_13_14", Kind::kUnsigned, 0xffff, 0, true},
                     {"duration_s", Kind::kSeconds, 0, 1, true}},
       .measurements = transmitter_measurements({{"duration_s", "s", false}}),
       .swept_channel = false,
       .commands = {},
       .rf_test = true,
       .uses_tester = true,
       .idle_after = false,
       .run = run_tx_only},
      {.name = "nonsignal-rx",
       .arguments = {{"byte_5", Kind::kUnsigned, 0xff, 0, true},
                     {"byte_9", Kind::kUnsigned, 0xff, 0, true},
                     {"byte_12", Kind::kUnsigned, 0xff, 0, true},
                     {"bytes_21_24", Kind::kUnsigned, 0xffffffff, 0, true},
                     {"duration_s", Kind::kSeconds, 0, 1, true},
                     {"tester_packets", Kind::kCount, 0xffffffff, 0, false},
                     {"tester_power_dbm", Kind::kLevel, 0, 0, false}},
       .measurements = {{"report_0", "", false},
                        {"report_1", "", false},
                        {"report_2", "", false},
                        {"report_3", "", false},
                        {"packet_error_rate", "fraction", true},
                        {"packet_error_rate_upper_95", "fraction", true},
                        {"bit_error_rate", "fraction", true},
                        {"bit_error_rate_upper_95", "fraction", true},
                        {"duration_s", "s", false}},
       .swept_channel = false,
       .commands = {},
       .rf_test = true,
       .uses_tester = true,
       .idle_after = false,
       .run = run_nonsignal_rx},
      {.name = "test-mode",
       .arguments = {{"power_level", Kind::kUnsigned, 0xffffffff, 7, true},
                     {"duration_s", Kind::kSeconds, 0, 2, true}},
       .measurements = transmitter_measurements({{"power_level_sent", "", false},
                                                 {"monitor_stopped", "", false},
                                                 {"duration_s", "s", false}}),
       .swept_channel = false,
       .commands = {hci::kOpEnableDeviceUnderTest, hci::kOpWriteScanEnable, hci::kOpSetEventFilter},
       .rf_test = false,
       .uses_tester = true,
       .idle_after = true,
       .run = run_test_mode},
      {.name = "inquiry",
       .arguments = {{"timeout_s", Kind::kPositiveSeconds, 0, 15, true}},
       .measurements = {{"devices", "", false},
                        {"completed", "", false},
                        {"duration_s", "s", false}},
       .swept_channel = false,
       .commands = {hci::kOpInquiry},
       .rf_test = false,
       .uses_tester = false,
       .idle_after = true,
       .run = run_inquiry},
      {.name = "le-tx",
       .arguments = {{"channel", Kind::kUnsigned, kLastLeChannel, 0, false},
                     {"payload", Kind::kUnsigned, 0xff, 0, true},
                     {"duration_s", Kind::kSeconds, 0, 1, true},
                     {"phy", Kind::kPhy, 0, 0, false},
                     {"length", Kind::kUnsigned, 0xff, 0, false}},
       .measurements = transmitter_measurements({{"duration_s", "s", false}}),
       .swept_channel = true,
       .commands = {hci::kOpLeTransmitterTest, hci::kOpLeTestEnd},
       .rf_test = true,
       .uses_tester = true,
       .idle_after = false,
       .run = run_le_tx},
      {.name = "le-rx",
       .arguments = {{"channel", Kind::kUnsigned, kLastLeChannel, 0, false},
                     {"duration_s", Kind::kSeconds, 0, 1, true},
                     {"phy", Kind::kPhy, 0, 0, false},
                     {"length", Kind::kUnsigned, 0xff, 0, false},
                     {"modulation_index", Kind::kModulation, 0x01, 0, false},
                     {"window_s", Kind::kPositiveSeconds, 0, 0, false},
                     {"expected", Kind::kCount, 0xffffffff, 0, false},
                     {"expected_rate", Kind::kRate, 0, 0, false},
                     {"tester_packets", Kind::kCount, 0xffff, 0, false},
                     {"tester_power_dbm", Kind::kLevel, 0, 0, false}},
       .measurements = {{"packets", "", false},
                        {"packets_per_s", "packets/s", false},
                        {"packet_error_rate", "fraction", true},
                        {"packet_error_rate_upper_95", "fraction", true},
                        {"windows", "", false},
                        {"duration_s", "s", false}},
       .swept_channel = true,
       .commands = {hci::kOpLeReceiverTest, hci::kOpLeTestEnd},
       .rf_test = true,
       .uses_tester = true,
       .idle_after = false,
       .run = run_le_rx},
  };
  return rows;
}

const Operation* find_operation(const std::string& name) {
  for (const auto& row : operations()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

std::string operation_names() {
  std::string names;
  for (const auto& row : operations()) names += (names.empty() ? "" : ", ") + std::string(row.name);
  return names;
}

}  // namespace bthw::tool
