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

// Reads a key the step must carry: at() throws when it is absent, so a key a step may leave out is
// tested with contains() first. The conversion to T is a plain numeric cast with no range check,
// and 300 read as std::uint8_t would become 44. That is why an argument's max in its row has to
// fit the type its runner asks for, as 0xff does for std::uint8_t and 0xffff for std::uint16_t.
template <typename T>
T get(const Json& arguments, const char* key) {
  // The member get<T>() does the conversion. A value of the wrong JSON type, such as a string
  // where a number is wanted, throws here and not later in the operation.
  return arguments.at(key).get<T>();
}

// Shared by the two receiver runners. A key that is absent leaves its optional empty, so the
// operation can tell "not given" from a given 0 (0 dBm is a real level). The packet ceiling is set
// by each row and not here: 0xffffffff for nonsignal-rx, 0xffff for le-rx.
TesterOrder tester_order(const Json& a) {
  TesterOrder order;
  if (a.contains("tester_packets")) order.packets = get<std::uint64_t>(a, "tester_packets");
  if (a.contains("tester_power_dbm")) order.power_dbm = get<double>(a, "tester_power_dbm");
  return order;
}

// Takes the arguments only to have the signature the rows' run member calls; reset has none, so
// they stay unread.
Result run_reset(Tool& tool, const Json&) { return reset(tool); }

// The six keys are all read unconditionally, including those whose row default is 0. The defaults
// must therefore be in the JSON before the runner is called; the initial values in TxOnlyArgs do
// not stand in for a missing key.
Result run_tx_only(Tool& tool, const Json& a) {
  TxOnlyArgs args;
  args.test_type = get<std::uint8_t>(a, "test_type");
  args.byte_7 = get<std::uint8_t>(a, "byte_7");
  args.byte_8 = get<std::uint8_t>(a, "byte_8");
  args.byte_12 = get<std::uint8_t>(a, "byte_12");
  // One 16-bit number and not two bytes. By the row's help the low byte goes first, so 0x0102
  // stands for 02 at offset 13 and 01 at offset 14.
  args.bytes_13_14 = get<std::uint16_t>(a, "bytes_13_14");
  args.duration = get<double>(a, "duration_s");
  return tx_only(tool, args);
}

// As in run_tx_only, the command's fields and the duration must be present; only the tester's
// order is optional.
Result run_nonsignal_rx(Tool& tool, const Json& a) {
  NonSignalRxArgs args;
  args.byte_5 = get<std::uint8_t>(a, "byte_5");
  args.byte_9 = get<std::uint8_t>(a, "byte_9");
  args.byte_12 = get<std::uint8_t>(a, "byte_12");
  // The row's help gives this field most significant byte first, the opposite of bytes_13_14 in
  // tx-only: 0x01020304 stands for 01 at offset 21 through 04 at offset 24.
  args.bytes_21_24 = get<std::uint32_t>(a, "bytes_21_24");
  args.duration = get<double>(a, "duration_s");
  args.tester = tester_order(a);
  return nonsignal_rx(tool, args);
}

// The one runner whose duration may be missing. The row's default_value of 2 is not applied here:
// a step without duration_s keeps the INFINITY that TestModeArgs starts with, and runs until it is
// stopped.
Result run_test_mode(Tool& tool, const Json& a) {
  TestModeArgs args;
  // Passed on as given. The row allows the full 32 bits, so a 9 reaches test_mode as 9, and the
  // limit of 7 that the help describes is not applied at this point.
  args.power_level = get<std::uint32_t>(a, "power_level");
  // Without a duration, until Ctrl-C.
  if (a.contains("duration_s")) args.duration = get<double>(a, "duration_s");
  return test_mode(tool, args);
}

// timeout_s bounds the wait for the completion and is not the length of the inquiry itself. It
// must be present, since the 15 in InquiryArgs is overwritten from the JSON in any case.
Result run_inquiry(Tool& tool, const Json& a) {
  InquiryArgs args;
  args.timeout = get<double>(a, "timeout_s");
  return inquiry(tool, args);
}

// Setting phy or length is what selects the enhanced command, through LeTxArgs::enhanced(). Both
// are therefore copied only when the step has them: filling in 1M or 37 here would turn a
// first-generation test into an enhanced one.
Result run_le_tx(Tool& tool, const Json& a) {
  LeTxArgs args;
  args.channel = get<std::uint8_t>(a, "channel");
  args.payload = get<std::uint8_t>(a, "payload");
  args.duration = get<double>(a, "duration_s");
  if (a.contains("phy")) args.phy = parse_le_phy(a["phy"].get<std::string>());
  // The optional records presence and not value, so a length of 0 also selects the enhanced test,
  // with empty payloads.
  if (a.contains("length")) args.length = get<std::uint8_t>(a, "length");
  return le_tx(tool, args);
}

// Differs from run_le_tx in what selects the enhanced command: here phy or modulation_index does,
// while length only describes the tester's packets. The runner also settles how the number of sent
// packets is known, by expected or by expected_rate, before the receiver test starts.
Result run_le_rx(Tool& tool, const Json& a) {
  LeRxArgs args;
  args.channel = get<std::uint8_t>(a, "channel");
  args.duration = get<double>(a, "duration_s");
  // Without window_s the optional stays empty and LeRxArgs::window_seconds() derives the window
  // from the packet interval, which depends on the phy and length set below.
  if (a.contains("window_s")) args.window = get<double>(a, "window_s");
  if (a.contains("phy")) args.phy = parse_le_phy(a["phy"].get<std::string>());
  // Replaces the default of 37 and changes the packet interval, and through it the default window.
  // A length alone leaves the test on the first-generation command.
  if (a.contains("length")) args.length = get<std::uint8_t>(a, "length");
  if (a.contains("modulation_index")) {
    // Index 0 (standard) is still a given value, so asking for it explicitly runs the enhanced
    // command, unlike leaving the key out.
    args.modulation_index = get<std::uint8_t>(a, "modulation_index");
  }
  // Separate from expected and expected_rate: this is what the run's own tester is asked to send,
  // while those two state what a tester sent.
  args.tester = tester_order(a);
  if (a.contains("expected")) {
    args.expected = get<std::uint32_t>(a, "expected");
  } else if (a.contains("expected_rate")) {
    // What was sent is the rate times the window that really ran, which the step measures.
    const double packets = std::round(get<double>(a, "expected_rate") * args.duration);
    // Stops a test that could yield no error rate before any command is sent. The planned duration
    // is good enough for this check: 0.4 packets/s for 1 s rounds to 0 and fails, while 0.5 rounds
    // up to 1 and passes.
    if (packets < 1) {
      return Result::failure("le-rx",
                             text("expected_rate %g x duration_s %g gives %.0f packets: no "
                                  "error rate",
                                  get<double>(a, "expected_rate"), args.duration, packets));
    }
    // The rate is kept, and not the rounded count above, because the window that runs can differ
    // from the planned one. At 1600 packets/s a planned 1 s gives 1600, but a window of 1.02 s
    // means 1632 were sent. When a step has both keys, expected wins and the rate is not read.
    args.expected_rate = get<double>(a, "expected_rate");
  }
  return le_rx(tool, args);
}

// What a transmitter's measurement reports (the RF tester's, when the run has one), then the
// operation's own.
std::vector<MeasurementSpec> transmitter_measurements(std::initializer_list<MeasurementSpec> own) {
  // The common part comes first, so the transmitter rows list these six in the same order: le-tx
  // ends up with seven measurements, test-mode with nine.
  std::vector<MeasurementSpec> measurements = {
      {"tx_power_dbm", "dBm", false},        {"frequency_offset_khz", "kHz", false},
      {"frequency_drift_khz", "kHz", false}, {"delta_f1_avg_khz", "kHz", false},
      {"delta_f2_max_khz", "kHz", false},    {"modulation_ratio", "", false}};
  measurements.insert(measurements.end(), own);
  return measurements;
}

}  // namespace

// The table that ties an operation's name, arguments, measurements and runner together. An
// argument's name here must equal the key its runner reads: a mismatch throws for a required key
// and goes unnoticed for an optional one. The rows are built on the first call and live until the
// program ends, so references and pointers to them stay valid. The specs above them are rebuilt on
// each call but used only on the first.
const std::vector<Operation>& operations() {
  // A test's duration, on its subcommand and over a plan's steps.
  const ArgumentSpec test_duration = {
      .name = "duration_s",
      .kind = Kind::kSeconds,
      .default_value = 1,
      .option = {.names = "-d,--duration", .help = "How long the test runs (default 1)"},
      .over_plan = {.names = "-d,--duration", .help = "Duration of every {} step"}};
  // A field of a test's command, 0 by default.
  const auto field = [](const char* name, std::uint64_t max, const char* option, const char* help) {
    // Designated initializers must follow the order in which ArgumentSpec declares its members. No
    // over_plan is set, so these fields have no option that changes them across a plan's steps.
    return ArgumentSpec{.name = name,
                        .kind = Kind::kUnsigned,
                        .max = max,
                        .default_value = 0,
                        .option = {.names = option, .help = help}};
  };
  // Shared by le-tx and le-rx. It has two ceilings: 39 (0x27) for the argument, and a wider 0xff
  // for the subcommand's option. There is no default_value, so default_json() gives null for it,
  // in keeping with the option being required.
  const ArgumentSpec channel = {.name = "channel",
                                .kind = Kind::kUnsigned,
                                .max = kLastLeChannel,
                                .option = {.names = "-c,--channel",
                                           .help = "RF channel (0..0x27 standard)",
                                           .required = true,
                                           .max = 0xff}};
  // Has neither an option nor a default: it can only come by its plan name, and its absence leaves
  // TesterOrder::power_dbm empty.
  const ArgumentSpec tester_power = {.name = "tester_power_dbm", .kind = Kind::kLevel};
  static const std::vector<Operation> rows = {
      {.name = "reset",
       .summary = "HCI Reset",
       .commands = {hci::kOpReset},
       .leaves_clean = true,
       .run = run_reset},
      {.name = "tx-only",
       .summary = "Classic transmit-only RF test for a duration",
       .arguments = {field("test_type", 0xff, "-t,--test-type",
                           "Test type (10: no Connection Complete awaited)"),
                     field("byte_7", 0xff, "--byte-7", "Parameter byte at command offset 7"),
                     field("byte_8", 0xff, "--byte-8", "Parameter byte at command offset 8"),
                     field("byte_12", 0xff, "--byte-12", "Parameter byte at command offset 12"),
                     field("bytes_13_14", 0xffff, "--bytes-13-14",
                           "16-bit field at offsets 13-14, low byte first"),
                     test_duration},
       .measurements = transmitter_measurements({{"duration_s", "s", false}}),
       .uses_tester = true,
       .run = run_tx_only},
      {.name = "nonsignal-rx",
       .summary = "Classic non-signalling receive test: start, wait, end, print the report",
       .arguments = {field("byte_5", 0xff, "--byte-5", "Parameter byte at command offset 5"),
                     field("byte_9", 0xff, "--byte-9", "Parameter byte at command offset 9"),
                     field("byte_12", 0xff, "--byte-12", "Parameter byte at command offset 12"),
                     field("bytes_21_24", 0xffffffff, "--bytes-21-24",
                           "32-bit field at offsets 21-24, most significant byte first"),
                     test_duration,
                     {.name = "tester_packets", .kind = Kind::kCount, .max = 0xffffffff},
                     tester_power},
       .measurements = {{"report_0", "", false},
                        {"report_1", "", false},
                        {"report_2", "", false},
                        {"report_3", "", false},
                        {"packet_error_rate", "fraction", true},
                        {"packet_error_rate_upper_95", "fraction", true},
                        {"bit_error_rate", "fraction", true},
                        {"bit_error_rate_upper_95", "fraction", true},
                        {"duration_s", "s", false}},
       .uses_tester = true,
       .json_fields = "report_0 report_1 report_2 report_3",
       .run = run_nonsignal_rx},
      {.name = "test-mode",
       .summary = "Device Under Test mode with the traffic monitor, until a duration or Ctrl-C",
       .arguments = {{.name = "power_level",
                      .kind = Kind::kUnsigned,
                      .max = 0xffffffff,
                      .default_value = 7,
                      .option = {.names = "-p,--power",
                                 .help = "Tx power level (default 7; above 7 is sent as 7)"},
                      .over_plan = {.names = "-p,--power",
                                    .help = "Tx power level of every {} step"}},
                     {.name = "duration_s",
                      .kind = Kind::kSeconds,
                      .default_value = 2,
                      .option = {.names = "-d,--duration",
                                 .help = "How long to stay in test mode (default: until Ctrl-C)",
                                 .until_stopped = true},
                      .over_plan = {.names = "--test-mode-duration",
                                    .help = "How long every {} step runs"}}},
       .measurements = transmitter_measurements({{"power_level_sent", "", false},
                                                 {"monitor_stopped", "", false},
                                                 {"duration_s", "s", false}}),
       .commands = {hci::kOpEnableDeviceUnderTest, hci::kOpWriteScanEnable, hci::kOpSetEventFilter},
       .uses_tester = true,
       .idle_after = true,
       .json_fields = "power_level, power_level_sent, monitor_stopped; before it the event "
                      "{\"op\":\"test-mode\",\"event\":\"entered\",...}",
       .run = run_test_mode},
      {.name = "inquiry",
       .summary = "General inquiry: addresses as they arrive, then completion",
       .arguments = {{.name = "timeout_s",
                      .kind = Kind::kPositiveSeconds,
                      .default_value = 15,
                      .option = {.names = "--timeout",
                                 .help = "Wall-clock seconds to wait for the completion (default "
                                         "15)"},
                      .over_plan = {.names = "--timeout",
                                    .help = "Wall-clock seconds for every {} to complete"}}},
       .measurements = {{"devices", "", false},
                        {"completed", "", false},
                        {"duration_s", "s", false}},
       .limit_options = {{"--min-devices", "devices", Bound::kMin,
                          "Limit: FAIL with fewer devices found"}},
       .finds_addresses = true,
       .commands = {hci::kOpInquiry},
       .idle_after = true,
       .json_fields = "devices, addresses (10 at most), completed, and results_beyond_limit when "
                      "the controller sent more results than the 10 the inquiry asks for; before "
                      "it an event per device: {\"op\":\"inquiry\",\"event\":\"device\","
                      "\"address\":...}",
       .run = run_inquiry},
      {.name = "le-tx",
       .summary = "LE transmitter test on a channel; with --phy or --length the enhanced test "
                  "(any PHY, any payload length), else LE 1M with 37-byte payloads",
       .arguments = {channel,
                     field("payload", 0xff, "--payload", "Packet payload type (default 0)"),
                     test_duration,
                     {.name = "phy",
                      .kind = Kind::kPhy,
                      .option = {.names = "--phy",
                                 .help = "PHY: 1m, 2m, coded (LE Coded S=8) or coded-s2 (S=2); "
                                         "default 1m"}},
                     {.name = "length",
                      .kind = Kind::kUnsigned,
                      .max = 0xff,
                      .option = {.names = "--length",
                                 .help = "Payload bytes of each packet, 0..255 (default 37)"}}},
       .measurements = transmitter_measurements({{"duration_s", "s", false}}),
       .swept_channel = true,
       .commands = {hci::kOpLeTransmitterTest, hci::kOpLeTestEnd},
       .uses_tester = true,
       .json_fields = "phy (1m, 2m, coded, coded-s2) and length when the enhanced test ran",
       .run = run_le_tx},
      {.name = "le-rx",
       .summary = "LE receiver test on a channel: packets, packets per second, packet error "
                  "rate; with --phy or --modulation the enhanced test",
       .arguments =
           {channel,
            test_duration,
            {.name = "phy",
             .kind = Kind::kPhy,
             .option = {.names = "--phy",
                        .help = "PHY: 1m, 2m or LE Coded, named by the tester's coding: coded "
                                "(S=8) or coded-s2 (S=2); default 1m"}},
            {.name = "length",
             .kind = Kind::kUnsigned,
             .max = 0xff,
             .option = {.names = "--length",
                        .help = "Payload bytes of the tester's packets (default 37), for their "
                                "interval"}},
            {.name = "modulation_index",
             .kind = Kind::kModulation,
             .max = 0x01,
             .option = {.names = "--modulation",
                        .help = "Modulation index the receiver assumes of the tester: standard "
                                "(default) or stable"}},
            {.name = "window_s",
             .kind = Kind::kWindow,
             .option = {.names = "--window",
                        .help = "Longest counting window: the controller's 16-bit count wraps "
                                "after 65536 packets, so longer tests are counted in windows and "
                                "summed. From 1 s to 40 s, by default 30 s, per 625 us of the "
                                "tester's packet interval (1 to 40 and 30 on LE 1M with 37-byte "
                                "packets)"}},
            {.name = "expected",
             .kind = Kind::kCount,
             .max = 0xffffffff,
             .option = {.names = "-e,--expected",
                        .help = "Packets the tester sent, for the packet error rate"},
             .over_plan = {.names = "-e,--expected",
                           .help = "Packets the tester sends in every {} step"},
             .tells_sent = true},
            {.name = "expected_rate",
             .kind = Kind::kRate,
             .option = {.names = "--expected-rate",
                        .help = "Packets per second the tester sends, for the packet error "
                                "rate: what it sent is this times the window that really ran"},
             .over_plan = {.names = "--expected-rate",
                           .help = "Packets per second the tester sends in every {} step (1600 "
                                   "for 625 us spacing)"},
             .excludes = "expected",
             .tells_sent = true},
            {.name = "tester_packets", .kind = Kind::kCount, .max = 0xffff},
            tester_power},
       .measurements = {{"packets", "", false},
                        {"packets_per_s", "packets/s", false},
                        {"packet_error_rate", "fraction", true},
                        {"packet_error_rate_upper_95", "fraction", true},
                        {"windows", "", false},
                        {"duration_s", "s", false}},
       .limit_options =
           {{"--min-packets", "packets", Bound::kMin, "Limit: FAIL with fewer packets counted"},
            {"--min-rate", "packets_per_s", Bound::kMin,
             "Limit: FAIL below this many packets per second"},
            {"--max-per", "packet_error_rate", Bound::kMax,
             "Limit: FAIL above this packet error rate (a fraction: 0.308 is the LE sensitivity "
             "limit for 37-byte payloads); needs --expected or --expected-rate"},
            {"--marginal-per", "packet_error_rate", Bound::kMarginalMax,
             "Limit: MARGINAL above this packet error rate; needs --expected or "
             "--expected-rate"}},
       .swept_channel = true,
       .commands = {hci::kOpLeReceiverTest, hci::kOpLeTestEnd},
       .uses_tester = true,
       .json_fields = "phy and modulation_index when the enhanced test ran; length, "
                      "packet_interval_us (of the tester's packets), packets, packets_per_s, "
                      "windows, window_s, and with --expected: expected, packet_error_rate (a "
                      "fraction, 0 to 1) and packet_error_rate_upper_95 (its exact one-sided 95 % "
                      "upper bound)",
       .run = run_le_rx},
  };
  return rows;
}

// Matches the whole name exactly, case and hyphens included: "le-tx" is found, "le_tx" is not. An
// unknown name gives nullptr, which the caller must test for. The pointer refers into the static
// table and is not the caller's to free.
const Operation* find_operation(const std::string& name) {
  for (const auto& row : operations()) {
    // The loop variable has to stay a reference. With a copy, &row would point at a local that is
    // gone once the function returns.
    if (name == row.name) return &row;
  }
  return nullptr;
}

// Gives the names in table order, from "reset, tx-only" to "le-tx, le-rx", so a new row shows up
// here without a change.
std::string operation_names() {
  std::string names;
  // The separator goes before each name but the first, which is recognised by names still being
  // empty. The conditional yields a plain const char*, so the std::string around the name is what
  // makes + join text.
  for (const auto& row : operations()) names += (names.empty() ? "" : ", ") + std::string(row.name);
  return names;
}

// Looks up the plan name, such as "duration_s", and not the option's "--duration". Returns nullptr
// when the operation has no such argument; tx-only, for one, has no "channel". The pointer is into
// row.arguments, so it lasts only as long as the row it was given.
const ArgumentSpec* find_argument(const Operation& row, const std::string& name) {
  for (const auto& argument : row.arguments) {
    if (name == argument.name) return &argument;
  }
  return nullptr;
}

// Tests whether a default exists and not its value: a field whose default is 0 gives 0, and only
// an argument without one, such as phy, gives null.
Json default_json(const ArgumentSpec& argument) {
  if (!argument.default_value) return Json(nullptr);
  if (argument.kind == Kind::kUnsigned) {
    // Makes the JSON number an integer, so that a count or a byte field is written as 7 and not as
    // 7.0. The cast would drop a fraction, so a kUnsigned default must be whole.
    return static_cast<std::uint64_t>(*argument.default_value);
  }
  return *argument.default_value;
}

// Joins words as a sentence would, with last as the final conjunction: a, b, c and "or" give "a, b
// or c", and two words give "a or b". A single word comes back alone, and an empty list gives an
// empty string.
std::string listed(const std::vector<std::string>& words, const char* last) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Chooses what goes before word i. With three words, i = 1 compares 2 with 3 and adds a comma;
    // i = 2 compares 3 with 3 and adds the conjunction with a space on each side. Counting with i
    // + 1 avoids size() - 1, which would wrap on an empty list.
    if (i > 0) out += i + 1 == words.size() ? std::string(" ") + last + " " : ", ";
    out += words[i];
  }
  return out;
}

}  // namespace bthw::tool
