// The operations' subcommands and the options they share (duration, PHY, modulation index).
#include "cli/operation_options.h"

#include <optional>
#include <string>

#include "controller/le_phy.h"
#include "plan/numbers.h"

namespace bthw::tool {

namespace {

CLI::Option* add_duration(CLI::App* app, double max_seconds, double& target,
                          const std::string& help) {
  return add_seconds(app, "-d,--duration", target, max_seconds, help);
}

CLI::Option* add_le_phy(CLI::App* app, std::optional<LePhy>& target, const std::string& help) {
  return app
      ->add_option_function<std::string>(
          "--phy",
          [&target](const std::string& text) {
            target = parse_le_phy(text);
            if (!target) {
              throw CLI::ValidationError("--phy",
                                         "'" + text + "' is not a PHY: 1m, 2m, coded or coded-s2");
            }
          },
          help)
      ->type_name("PHY");
}

CLI::Option* add_le_modulation(CLI::App* app, std::optional<std::uint8_t>& target) {
  return app
      ->add_option_function<std::string>(
          "--modulation",
          [&target](const std::string& text) {
            if (text == "standard") {
              target = 0x00;
            } else if (text == "stable") {
              target = 0x01;
            } else {
              throw CLI::ValidationError("--modulation",
                                         "'" + text +
                                             "' is not a modulation index: standard "
                                             "or stable");
            }
          },
          "Modulation index the receiver assumes of the tester: standard (default) or stable")
      ->type_name("INDEX");
}

}  // namespace

void add_operation_commands(CLI::App& app, OperationCommands& commands, double max_seconds) {
  auto& operation = commands.operation;
  auto& limits = commands.limits;
  auto& tx = commands.tx;
  auto& rx = commands.rx;
  auto& dut = commands.dut;
  auto& inq = commands.inq;
  auto& le_t = commands.le_t;
  auto& le_r = commands.le_r;
  auto& expected = commands.expected;
  auto& expected_rate = commands.expected_rate;
  auto& window = commands.window;
  auto& le_rx_limits = commands.le_rx_limits;
  auto& inquiry_limits = commands.inquiry_limits;

  auto* reset_command = app.add_subcommand("reset", "HCI Reset");
  reset_command->callback([&] { operation = [](Tool& tool) { return reset(tool); }; });

  auto* tx_command = app.add_subcommand("tx-only", "Classic transmit-only RF test for a duration");
  add_unsigned(tx_command, "-t,--test-type", tx.test_type, 0xff,
               "Test type (10: no Connection Complete awaited)");
  add_unsigned(tx_command, "--byte-7", tx.byte_7, 0xff, "Parameter byte at command offset 7");
  add_unsigned(tx_command, "--byte-8", tx.byte_8, 0xff, "Parameter byte at command offset 8");
  add_unsigned(tx_command, "--byte-12", tx.byte_12, 0xff, "Parameter byte at command offset 12");
  add_unsigned(tx_command, "--bytes-13-14", tx.bytes_13_14, 0xffff,
               "16-bit field at offsets 13-14, low byte first");
  add_duration(tx_command, max_seconds, tx.duration, "How long the test runs (default 1)");
  tx_command->callback([&] { operation = [&tx](Tool& tool) { return tx_only(tool, tx); }; });

  auto* rx_command = app.add_subcommand(
      "nonsignal-rx", "Classic non-signalling receive test: start, wait, end, print the report");
  add_unsigned(rx_command, "--byte-5", rx.byte_5, 0xff, "Parameter byte at command offset 5");
  add_unsigned(rx_command, "--byte-9", rx.byte_9, 0xff, "Parameter byte at command offset 9");
  add_unsigned(rx_command, "--byte-12", rx.byte_12, 0xff, "Parameter byte at command offset 12");
  add_unsigned(rx_command, "--bytes-21-24", rx.bytes_21_24, 0xffffffff,
               "32-bit field at offsets 21-24, most significant byte first");
  add_duration(rx_command, max_seconds, rx.duration, "How long the test runs (default 1)");
  rx_command->callback([&] { operation = [&rx](Tool& tool) { return nonsignal_rx(tool, rx); }; });

  auto* dut_command = app.add_subcommand(
      "test-mode", "Device Under Test mode with the traffic monitor, until a duration or Ctrl-C");
  add_unsigned(dut_command, "-p,--power", dut.power_level, 0xffffffff,
               "Tx power level (default 7; above 7 is sent as 7)");
  add_duration(dut_command, max_seconds, dut.duration,
               "How long to stay in test mode (default: until Ctrl-C)");
  dut_command->callback([&] { operation = [&dut](Tool& tool) { return test_mode(tool, dut); }; });

  auto* inquiry_command =
      app.add_subcommand("inquiry", "General inquiry: addresses as they arrive, then completion");
  add_seconds(inquiry_command, "--timeout", inq.timeout, max_seconds,
              "Wall-clock seconds to wait for the completion (default 15)");
  add_inquiry_limits(inquiry_command, inquiry_limits);
  inquiry_command->callback([&] {
    limits = &inquiry_limits;
    operation = [&inq](Tool& tool) { return inquiry(tool, inq); };
  });

  auto* le_tx_command = app.add_subcommand(
      "le-tx",
      "LE transmitter test on a channel; with --phy or --length the enhanced test (any PHY, any "
      "payload length), else LE 1M with 37-byte payloads");
  add_unsigned(le_tx_command, "-c,--channel", le_t.channel, 0xff, "RF channel (0..0x27 standard)")
      ->required();
  add_unsigned(le_tx_command, "--payload", le_t.payload, 0xff, "Packet payload type (default 0)");
  add_le_phy(le_tx_command, le_t.phy,
             "PHY: 1m, 2m, coded (LE Coded S=8) or coded-s2 (S=2); default 1m");
  add_unsigned(le_tx_command, "--length", le_t.length, 0xff,
               "Payload bytes of each packet, 0..255 (default 37)");
  add_duration(le_tx_command, max_seconds, le_t.duration, "How long the test runs (default 1)");
  le_tx_command->callback([&] { operation = [&le_t](Tool& tool) { return le_tx(tool, le_t); }; });

  auto* le_rx_command = app.add_subcommand(
      "le-rx",
      "LE receiver test on a channel: packets, packets per second, packet error rate; with --phy "
      "or --modulation the enhanced test");
  add_unsigned(le_rx_command, "-c,--channel", le_r.channel, 0xff, "RF channel (0..0x27 standard)")
      ->required();
  add_le_phy(le_rx_command, le_r.phy,
             "PHY: 1m, 2m or LE Coded, named by the tester's coding: coded (S=8) or coded-s2 "
             "(S=2); default 1m");
  add_le_modulation(le_rx_command, le_r.modulation_index);
  add_unsigned(le_rx_command, "--length", le_r.length, 0xff,
               "Payload bytes of the tester's packets (default 37), for their interval");
  add_duration(le_rx_command, max_seconds, le_r.duration, "How long the test runs (default 1)");
  auto* expected_option = add_unsigned(le_rx_command, "-e,--expected", expected, 0xffffffff,
                                       "Packets the tester sent, for the packet error rate");
  auto* rate_option =
      le_rx_command
          ->add_option("--expected-rate", expected_rate,
                       "Packets per second the tester sends, for the packet error rate: what it "
                       "sent is this times the window that really ran")
          ->type_name("PACKETS_PER_S")
          ->check(CLI::PositiveNumber)
          ->excludes(expected_option);
  auto* window_option = add_seconds(
      le_rx_command, "--window", window, max_seconds,
      "Longest counting window: the controller's 16-bit count wraps after 65536 packets, so "
      "longer tests are counted in windows and summed. From 1 s to 40 s, by default 30 s, per "
      "625 us of the tester's packet interval (1 to 40 and 30 on LE 1M with 37-byte packets)",
      kLeShortestWindowSeconds);
  add_le_rx_limits(le_rx_command, le_rx_limits, expected_option, rate_option);
  // The option pointers by value: they are this function's locals.
  le_rx_command->callback([&, expected_option, rate_option, window_option] {
    limits = &le_rx_limits;
    if (*expected_option) {
      if (expected == 0) throw CLI::ValidationError("--expected", "0 packets gives no error rate");
      le_r.expected = expected;
    }
    if (*rate_option) le_r.expected_rate = expected_rate;
    if (*window_option) {
      const std::int64_t interval = le_r.packet_interval_us();
      const double longest = le_longest_window_seconds(interval);
      if (window > longest) {
        throw CLI::ValidationError(
            "--window", text("%g s is longer than the largest accepted, %g s: at one packet per "
                             "%lld us the 16-bit count wraps after %.2f s",
                             window, longest, static_cast<long long>(interval),
                             le_count_wrap_seconds(interval)));
      }
      le_r.window = window;
    }
    operation = [&le_r](Tool& tool) { return le_rx(tool, le_r); };
  });
}

}  // namespace bthw::tool
