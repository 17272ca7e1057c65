// The capabilities of the library as the tool runs them.
#include "controller/operations.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller/link_watch.h"
#include "controller/signals.h"
#include "controller/threads.h"
#include "log/console.h"
#include "record/record.h"
#include "tester/error_rate.h"
#include "tester/settings.h"
#include "tester/tester.h"

namespace bthw::tool {

namespace {

constexpr const char* kInquiryCompletion = "---Inquiry completed---\n";

// What the simulated controller's four report values are.
constexpr const char* kSimReportNames[] = {"packets", "packet error rate", "bit errors",
                                           "bit error rate"};

// How long the tool waits each time it looks again for news of a library thread.
constexpr double kPollSeconds = 0.1;

// What stopped a wait, for a person.
std::string stop_name() { return stop_signal() == SIGINT ? "Ctrl-C" : signal_name(stop_signal()); }

std::string failed(const char* function) { return std::string(function) + " returned 0"; }

// A library call, marked for the signal thread's grace period.
template <typename Call>
auto call(const char* name, Call&& body) {
  const BlockingCall marked(name);
  return body();
}

// Every field of an op's result, null until measured, so that a failed result has the same
// fields as a passing one.
void declare(Result& result, std::initializer_list<const char*> fields) {
  for (const char* field : fields) {
    if (!result.values.contains(field)) result.values[field] = nullptr;
  }
}

// True, with the reason in the result, when the library lacks one of `names`.
bool lacks(const Tool& tool, Result& result, std::initializer_list<const char*> names) {
  result.error = tool.api.lacking(names);
  return !result.error.empty();
}

// Seconds and rates as the output shows them.
double seconds_value(double seconds) { return rounded(seconds, 3); }

void add_wait(Result& result, const Waiter::Span& span) {
  result.values["duration_s"] = seconds_value(span.seconds);
  result.values["interrupted"] = span.interrupted;
}

std::string waited(const Waiter::Span& span) {
  return text("%.1f s%s", span.seconds,
              span.interrupted ? (" (ended by " + stop_name() + ")").c_str() : "");
}

// The inquiry asks for at most this many responses (Num_Responses); a controller that sends
// more misbehaves, and the tool keeps no more than these.
constexpr std::size_t kInquiryResponses = 10;

// What the library's inquiry thread hands over, taken by the main thread. Bounded whatever the
// controller sends: address lines past what the inquiry can yield are only counted.
struct InquiryInbox {
  std::vector<std::string> lines;
  std::size_t beyond = 0;  // address lines not kept
  bool completed = false;
};
std::mutex inquiry_mutex;
InquiryInbox inquiry_inbox;

void on_inquiry_line(const char* line) {
  {
    const std::lock_guard lock(inquiry_mutex);
    if (std::string_view(line) == kInquiryCompletion) {
      inquiry_inbox.completed = true;
    } else if (inquiry_inbox.lines.size() <= kInquiryResponses) {
      inquiry_inbox.lines.emplace_back(line);
    } else {
      ++inquiry_inbox.beyond;
    }
  }
  Waiter::notify();
}

InquiryInbox take_inquiry_lines() {
  const std::lock_guard lock(inquiry_mutex);
  return std::exchange(inquiry_inbox, {});
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \n");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \n") - first + 1);
}

// How long a reader the library started may take to log its entry line.
constexpr double kReaderStartSeconds = 5.0;

// The library's reader thread `label` (BT_Rx_Thread, BT_Inquiry_Thread), by the thread its
// entry line came from: a thread of the log's or of a runtime's started meanwhile is none of
// the library's. Empty when no entry line came.
std::vector<pid_t> library_reader(const char* label) {
  const double deadline = now() + kReaderStartSeconds;
  while (true) {
    if (const long tid = log::reader_thread(label); tid != 0) return {static_cast<pid_t>(tid)};
    if (now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// How many reads failing back to back say that the link is gone.
constexpr std::size_t kGoneReads = 100;

bool gone_now() { return controller_gone(log::step()) || link_watch::gone(); }

// A timed wait that ends at once when the controller goes away; the result says so then.
Waiter::Span wait_test(Tool& tool, Result& result, double seconds, const std::string& label) {
  const auto span = tool.waiter.wait(seconds, label, [] { return gone_now(); });
  if (span.ended_early) {
    result.error = text("the controller went away after %.1f s of the test", span.seconds);
  }
  return span;
}

// The payload bytes of the tester's packets in the classic receiver test.
constexpr int kClassicTesterPayload = 27;

// What the unit transmits, or the tester is to send, on `channel` (none: a classic test).
tester::TxFacts tx_facts(std::optional<int> channel, const char* phy, int length, int payload) {
  tester::TxFacts facts;
  facts.channel = channel;
  facts.frequency_mhz = channel ? tester::le_frequency_mhz(*channel) : 0.0;
  facts.phy = phy;
  facts.length = length;
  facts.payload = payload;
  return facts;
}

tester::SendOrder send_order(std::optional<int> channel, const char* phy, int length,
                             double interval_s) {
  tester::SendOrder order;
  order.channel = channel;
  order.frequency_mhz = channel ? tester::le_frequency_mhz(*channel) : 0.0;
  order.phy = phy;
  order.length = length;
  order.packet_interval_s = interval_s;
  return order;
}

// The tester's measurements of what the unit transmits, into the result; the power corrected by
// the path loss to the unit's antenna. False, with the result failed, when the tester failed.
bool measure_with_tester(Tool& tool, Result& result, tester::TxFacts facts) {
  if (tool.tester == nullptr) return true;
  facts.step = tool.step.empty() ? result.op : tool.step;
  facts.op = result.op;
  tester::Measurements measured;
  std::string error;
  if (!tool.tester->measure_tx(facts, measured, error)) {
    result.error = error;
    result.outside_controller = true;
    return false;
  }
  const double loss = tool.path_loss != nullptr ? tool.path_loss->at(facts.channel) : 0.0;
  for (const auto& [name, value] : measured) {
    result.values[name] = rounded(name == "tx_power_dbm" ? value + loss : value, 3);
  }
  result.values["path_loss_db"] = loss;
  return true;
}

// Has the tester send the receiver its packets; their count, or none with the result failed.
std::optional<std::uint64_t> send_with_tester(Tool& tool, Result& result, tester::SendOrder order,
                                              const TesterOrder& wanted, std::uint64_t packets) {
  order.step = tool.step.empty() ? result.op : tool.step;
  order.op = result.op;
  order.packets = wanted.packets.value_or(packets);
  const double level = wanted.power_dbm.value_or(tester::kDefaultLevelDbm);
  const double loss = tool.path_loss != nullptr ? tool.path_loss->at(order.channel) : 0.0;
  // The level wanted at the unit, plus what the path between them loses.
  order.power_dbm = level + loss;
  result.values["tester_power_dbm"] = level;
  result.values["path_loss_db"] = loss;
  std::uint64_t sent = 0;
  std::string error;
  if (!tool.tester->send_packets(order, sent, error)) {
    result.error = error;
    result.outside_controller = true;
    return std::nullopt;
  }
  result.values["tester_sent"] = sent;
  return sent;
}

}  // namespace

bool controller_gone(const log::StepLog& record) {
  if (record.failing_reads >= kGoneReads) return true;
  return std::any_of(record.errors.begin(), record.errors.end(), [](const std::string& line) {
    return line.find(kLinkGoneLine) != std::string::npos;
  });
}

bool ControllerHandle::open() {
  error_ = api_.lacking({"HW_TEST_BT_init", "HW_TEST_BT_deinit"});
  link_watch::opening();
  open_ = error_.empty() && call("HW_TEST_BT_init", [this] { return api_.init(); }) == 1;
  if (open_) link_watch::opened();
  if (!open_ && error_.empty()) error_ = "HW_TEST_BT_init returned 0: the controller did not open";
  return open_;
}

void ControllerHandle::close() {
  if (open_) call("HW_TEST_BT_deinit", [this] { api_.deinit(); });
  if (open_) link_watch::closed();
  open_ = false;
}

Result reset(Tool& tool) {
  Result result("reset");
  if (lacks(tool, result, {"HW_TEST_BT_reset"})) return result;
  result.ok = call("HW_TEST_BT_reset", [&] { return tool.api.reset(); }) == 1;
  if (!result.ok) result.error = failed("HW_TEST_BT_reset");
  return result;
}

Result tx_only(Tool& tool, const TxOnlyArgs& args) {
  Result result("tx-only");
  if (lacks(tool, result, {"HW_TEST_BT_TxOnlyTest_start", "HW_TEST_BT_TxOnlyTest_end"}))
    return result;
  result.values = {{"test_type", args.test_type},
                   {"byte_7", args.byte_7},
                   {"byte_8", args.byte_8},
                   {"byte_12", args.byte_12},
                   {"bytes_13_14", args.bytes_13_14}};
  declare(result, {"duration_s", "interrupted"});
  if (call("HW_TEST_BT_TxOnlyTest_start", [&] {
        return tool.api.tx_only_start(args.test_type, args.byte_7, args.byte_8, args.byte_12,
                                      args.bytes_13_14);
      }) != 1) {
    result.error = failed("HW_TEST_BT_TxOnlyTest_start");
    return result;
  }
  const bool measured = measure_with_tester(tool, result, tx_facts(std::nullopt, "br", 27, 0));
  const auto span = measured ? wait_test(tool, result, args.duration, "tx-only") : Waiter::Span{};
  add_wait(result, span);
  if (span.ended_early) return result;
  result.ok = call("HW_TEST_BT_TxOnlyTest_end", [&] { return tool.api.tx_only_end(); }) == 1;
  if (!result.ok) result.error = failed("HW_TEST_BT_TxOnlyTest_end");
  if (!measured) result.ok = false;
  result.summary = text("test type 0x%02X for %s", args.test_type, waited(span).c_str());
  return result;
}

Result nonsignal_rx(Tool& tool, const NonSignalRxArgs& args) {
  Result result("nonsignal-rx");
  if (lacks(tool, result, {"HW_TEST_BT_NonSignalRx_start", "HW_TEST_BT_NonSignalRx_end"}))
    return result;
  result.values = {{"byte_5", args.byte_5},
                   {"byte_9", args.byte_9},
                   {"byte_12", args.byte_12},
                   {"bytes_21_24", args.bytes_21_24}};
  declare(result, {"duration_s", "interrupted", "report_0", "report_1", "report_2", "report_3"});
  result.values["report_names"] =
      tool.transport.simulated()
          ? Json(std::vector<std::string>(std::begin(kSimReportNames), std::end(kSimReportNames)))
          : Json(nullptr);
  if (call("HW_TEST_BT_NonSignalRx_start", [&] {
        return tool.api.nonsignal_rx_start(args.byte_5, args.byte_9, args.byte_12,
                                           args.bytes_21_24);
      }) != 1) {
    result.error = failed("HW_TEST_BT_NonSignalRx_start");
    return result;
  }
  // With a tester the test lasts as long as it takes to send its packets.
  std::optional<std::uint64_t> sent;
  Waiter::Span span{};
  const double started = now();
  if (tool.tester != nullptr) {
    sent = send_with_tester(tool, result,
                            send_order(std::nullopt, "br", kClassicTesterPayload, 1250e-6),
                            args.tester, tester::kDefaultClassicPackets);
    span.seconds = (now() - started) / tool.waiter.time_scale();
  } else {
    span = wait_test(tool, result, args.duration, "nonsignal-rx");
  }
  add_wait(result, span);
  if (span.ended_early) return result;
  unsigned int report_0 = 0;
  unsigned int report_2 = 0;
  float report_1 = 0;
  float report_3 = 0;
  if (call("HW_TEST_BT_NonSignalRx_end", [&] {
        return tool.api.nonsignal_rx_end(&report_0, &report_1, &report_2, &report_3);
      }) != 1) {
    if (tool.tester == nullptr || sent) result.error = failed("HW_TEST_BT_NonSignalRx_end");
    return result;
  }
  if (tool.tester != nullptr && !sent) return result;
  result.ok = true;
  result.values["report_0"] = report_0;
  result.values["report_1"] = shortest(report_1);
  result.values["report_2"] = report_2;
  result.values["report_3"] = shortest(report_3);
  if (tool.transport.simulated()) {
    // Its second and fourth words are fractions, shown as every view shows one.
    result.summary =
        text("%u packets, packet error rate %s, %u bit errors, bit error rate %s after %s",
             report_0, record::fraction_text(shortest(report_1)).c_str(), report_2,
             record::fraction_text(shortest(report_3)).c_str(), waited(span).c_str());
  } else {
    result.summary = text("report_0 %u, report_1 %g, report_2 %u, report_3 %g after %s", report_0,
                          static_cast<double>(report_1), report_2, static_cast<double>(report_3),
                          waited(span).c_str());
  }
  // The simulator's first report word is the packets received, against the tester's count.
  if (sent && tool.transport.simulated()) {
    std::string why;
    const auto per =
        tester::error_rate(static_cast<double>(*sent), report_0,
                           tester::count_tolerance(static_cast<double>(*sent), 1), why);
    if (!per) {
      result.ok = false;
      result.outside_controller = true;
      result.error = why;
      return result;
    }
    result.values["packet_error_rate"] = rounded(per->rate, 6);
    result.values["packet_error_rate_upper_95"] = rounded(per->upper_95, 6);
    // The bits received are the payloads of the packets received, against the bit errors of
    // the report's third word.
    const std::uint64_t bits = std::uint64_t{report_0} * kClassicTesterPayload * 8;
    result.values["bits"] = bits;
    if (bits > 0) {
      const std::uint64_t errors = std::min<std::uint64_t>(report_2, bits);
      result.values["bit_error_rate"] =
          rounded(static_cast<double>(errors) / static_cast<double>(bits), 9);
      result.values["bit_error_rate_upper_95"] =
          rounded(tester::clopper_pearson_upper(errors, bits), 9);
    }
    result.summary += text(", of %llu the tester sent", static_cast<unsigned long long>(*sent));
  }
  return result;
}

Result test_mode(Tool& tool, const TestModeArgs& args) {
  Result result("test-mode");
  if (lacks(tool, result, {"HW_TEST_BT_TestMode_enter", "HW_TEST_BT_TestMode_exit"})) return result;
  // The library sends levels above 7 as 7.
  const std::uint32_t level_sent = std::min<std::uint32_t>(args.power_level, 7);
  result.values = {{"power_level", args.power_level}, {"power_level_sent", level_sent}};
  declare(result, {"duration_s", "interrupted", "monitor_stopped"});
  result.stop_ends_it = std::isinf(args.duration);
  log::forget_readers();
  const int entered =
      call("HW_TEST_BT_TestMode_enter", [&] { return tool.api.test_mode_enter(args.power_level); });
  // A failed step may still have left the controller in a part of test mode.
  tool.activity.test_mode = true;
  if (entered != 1) {
    result.error = failed("HW_TEST_BT_TestMode_enter");
    return result;
  }
  const auto monitor = library_reader("BT_Rx_Thread");
  tool.activity.readers.insert(tool.activity.readers.end(), monitor.begin(), monitor.end());
  tool.out.event("test-mode", "entered", {{"power_level_sent", level_sent}},
                 text("test mode entered at power level %u; %s", level_sent,
                      std::isinf(args.duration) ? "Ctrl-C ends it"
                                                : text("ending in %g s", args.duration).c_str()));
  tester::TxFacts facts = tx_facts(std::nullopt, "br", 27, 0);
  facts.power_level = static_cast<int>(level_sent);
  const bool measured = measure_with_tester(tool, result, facts);
  const auto span =
      measured ? tool.waiter.wait(args.duration, "test mode",
                                  [&monitor] { return !any_running(monitor) || gone_now(); })
               : Waiter::Span{};
  const bool gone = span.ended_early && gone_now();
  add_wait(result, span);
  if (span.interrupted) console::err("stopping test mode...");
  call("HW_TEST_BT_TestMode_exit", [&] { return tool.api.test_mode_exit(); });
  tool.activity.test_mode = false;
  // Joined by exit; its task leaves the list a moment later.
  const bool stopped = all_gone_within(monitor, std::chrono::seconds(1));
  result.values["monitor_stopped"] = stopped;
  result.ok = stopped && !span.ended_early;
  if (gone) {
    result.error = text("the controller went away after %.1f s of test mode", span.seconds);
  } else if (span.ended_early) {
    result.error =
        text("the traffic monitor ended by itself after %.1f s (the library's log tells why)",
             span.seconds);
  } else if (!stopped) {
    result.error = "the traffic monitor still runs after HW_TEST_BT_TestMode_exit";
    result.outside_controller = false;
  }
  result.summary = text("power level %u for %s, monitor stopped", level_sent, waited(span).c_str());
  if (!measured) result.ok = false;
  return result;
}

Result inquiry(Tool& tool, const InquiryArgs& args) {
  Result result("inquiry");
  if (lacks(tool, result, {"HW_TEST_BT_Inquiry"})) return result;
  take_inquiry_lines();
  log::forget_readers();
  const double start = now();
  declare(result, {"devices", "addresses", "completed", "duration_s", "interrupted"});
  if (call("HW_TEST_BT_Inquiry", [&] { return tool.api.inquiry(on_inquiry_line); }) != 1) {
    result.error = failed("HW_TEST_BT_Inquiry");
    return result;
  }
  const auto reader = library_reader("BT_Inquiry_Thread");
  tool.activity.readers.insert(tool.activity.readers.end(), reader.begin(), reader.end());
  std::vector<std::string> addresses;
  std::size_t beyond = 0;  // results past the inquiry's responses
  bool completed = false;
  // Takes over what has arrived.
  const auto drain = [&] {
    InquiryInbox inbox = take_inquiry_lines();
    beyond += inbox.beyond;
    for (const auto& line : inbox.lines) {
      if (addresses.size() == kInquiryResponses) {
        ++beyond;
        continue;
      }
      const std::string address = trimmed(line);
      addresses.push_back(address);
      tool.out.event("inquiry", "device", {{"address", address}}, "    " + address);
    }
    completed = completed || inbox.completed;
  };
  enum class End {
    kCompleted,
    kReaderEnded,
    kGone,
    kTimeout,
    kInterrupted,
    kFlooded
  } end = End::kTimeout;
  while (true) {
    drain();
    // More results than asked for: the controller misbehaves, and waiting on helps nobody.
    if (beyond > 0) {
      end = End::kFlooded;
      break;
    }
    if (completed) {
      end = End::kCompleted;
      break;
    }
    // A thread that ended has handed over all its lines before.
    if (!any_running(reader)) {
      drain();
      end = beyond > 0   ? End::kFlooded
            : completed  ? End::kCompleted
            : gone_now() ? End::kGone
                         : End::kReaderEnded;
      break;
    }
    if (gone_now()) {
      end = End::kGone;
      break;
    }
    const double remaining = start + args.timeout - now();
    if (remaining <= 0) break;
    tool.waiter.progress(text("inquiry: %zu found, %.1f s", addresses.size(),
                              (now() - start) / tool.waiter.time_scale()));
    if (tool.waiter.wait_wall(std::min(remaining, kPollSeconds)) == Waiter::Wake::kInterrupt) {
      end = End::kInterrupted;
      break;
    }
  }
  tool.waiter.clear_progress();
  // The thread hands over the completion line before it sets the stop flag that also ends a
  // monitor; a test mode entered before that store would lose its monitor at once.
  if (end == End::kCompleted) all_gone_within(reader, std::chrono::seconds(1));
  const double elapsed = (now() - start) / tool.waiter.time_scale();
  result.values = {{"devices", addresses.size()},
                   {"addresses", addresses},
                   {"completed", end == End::kCompleted},
                   {"duration_s", seconds_value(elapsed)},
                   {"interrupted", end == End::kInterrupted},
                   {"results_beyond_limit", beyond}};
  switch (end) {
    case End::kCompleted: {
      result.ok = true;
      std::string found;
      for (const auto& address : addresses) found += (found.empty() ? ": " : ", ") + address;
      result.summary = text("%zu device%s in %.1f s", addresses.size(),
                            addresses.size() == 1 ? "" : "s", elapsed) +
                       found;
      break;
    }
    case End::kReaderEnded:
      result.error = "the inquiry ended without completing (the library's log tells why)";
      break;
    case End::kGone:
      result.error = "the controller went away before the inquiry completed";
      break;
    // The inquiry thread may still read; closing the controller stops it and waits for it.
    case End::kTimeout:
      result.error = text("no inquiry completion within %g s", args.timeout);
      break;
    case End::kInterrupted:
      result.error = "interrupted before the inquiry completed";
      break;
    case End::kFlooded:
      result.error = text(
          "the controller misbehaves: it sent more inquiry results than the %zu the inquiry asks "
          "for (%zu more so far; the first %zu kept)",
          kInquiryResponses, beyond, addresses.size());
      break;
  }
  return result;
}

Result le_tx(Tool& tool, const LeTxArgs& args) {
  Result result("le-tx");
  const bool enhanced = args.enhanced();
  if (lacks(tool, result,
            {enhanced ? "HW_TEST_BT_LE_Enhanced_Tx_start" : "HW_TEST_BT_LE_Tx_start",
             "HW_TEST_BT_LE_Tx_end"})) {
    return result;
  }
  const LePhy phy = args.phy.value_or(LePhy::k1M);
  const std::uint8_t length = args.length.value_or(kLeFirstGenerationLength);
  result.values = {{"payload", args.payload}, {"channel", args.channel}};
  declare(result, {"duration_s", "interrupted"});
  if (enhanced) {
    result.values["phy"] = le_phy_name(phy);
    result.values["length"] = length;
  }
  const int started =
      call(enhanced ? "HW_TEST_BT_LE_Enhanced_Tx_start" : "HW_TEST_BT_LE_Tx_start", [&] {
        return enhanced ? tool.api.le_enhanced_tx_start(args.channel, length, args.payload,
                                                        le_tx_phy_value(phy))
                        : tool.api.le_tx_start(args.payload, args.channel);
      });
  if (started != 1) {
    result.error = failed(enhanced ? "HW_TEST_BT_LE_Enhanced_Tx_start" : "HW_TEST_BT_LE_Tx_start");
    return result;
  }
  const std::string on =
      enhanced ? text("channel %u, %s, %u bytes", args.channel, le_phy_label(phy), length)
               : text("channel %u", args.channel);
  const bool measured = measure_with_tester(
      tool, result, tx_facts(args.channel, le_phy_name(phy), length, args.payload));
  const auto span =
      measured ? wait_test(tool, result, args.duration, "le-tx " + on) : Waiter::Span{};
  add_wait(result, span);
  if (span.ended_early) return result;
  result.ok = call("HW_TEST_BT_LE_Tx_end", [&] { return tool.api.le_tx_end(); }) == 1;
  if (!result.ok) result.error = failed("HW_TEST_BT_LE_Tx_end");
  if (!measured) result.ok = false;
  result.summary =
      text("%s, payload 0x%02X for %s", on.c_str(), args.payload, waited(span).c_str());
  return result;
}

Result le_rx(Tool& tool, const LeRxArgs& args) {
  Result result("le-rx");
  const bool enhanced = args.enhanced();
  const char* start_name = enhanced ? "HW_TEST_BT_LE_Enhanced_Rx_start" : "HW_TEST_BT_LE_Rx_start";
  if (lacks(tool, result, {start_name, "HW_TEST_BT_LE_Rx_end"})) return result;
  const LePhy phy = args.phy.value_or(LePhy::k1M);
  const std::uint8_t modulation = args.modulation_index.value_or(0);
  const std::int64_t interval = args.packet_interval_us();
  const double wrap = le_count_wrap_seconds(interval);
  // Counted in 64 bits: the duration and the window are bounded, their quotient is not small.
  const double quotient = std::ceil(args.duration / args.window_seconds() - 1e-9);
  std::int64_t windows = quotient < 1 ? 1 : static_cast<std::int64_t>(quotient);
  const double window = args.duration / static_cast<double>(windows);
  result.values = {{"channel", args.channel}};
  if (enhanced) {
    result.values["phy"] = le_phy_name(phy);
    result.values["modulation_index"] = modulation;
  }
  result.values["length"] = args.length;
  result.values["packet_interval_us"] = interval;
  declare(result, {"duration_s", "interrupted", "windows", "window_s", "packets", "packets_per_s"});
  const bool judged = args.expected || args.expected_rate;
  if (judged) declare(result, {"expected", "packet_error_rate", "packet_error_rate_upper_95"});
  const std::string on = enhanced ? text("channel %u, %s", args.channel, le_phy_label(phy))
                                  : text("channel %u", args.channel);
  std::uint64_t packets = 0;
  double seconds = 0;
  double uncertain_seconds = 0;  // half of each start's and end's exchange: the count's edges
  std::int64_t counted = 0;
  bool interrupted = false;
  // With a tester: one window, as long as it takes to send its packets, which it counts.
  std::optional<std::uint64_t> sent;
  const bool with_tester = tool.tester != nullptr;
  if (with_tester) {
    windows = 1;
    declare(result, {"expected", "packet_error_rate", "packet_error_rate_upper_95"});
  }
  while (counted < windows && !interrupted) {
    const double start_sent = now();
    const int started = call(start_name, [&] {
      return enhanced
                 ? tool.api.le_enhanced_rx_start(args.channel, le_rx_phy_value(phy), modulation)
                 : tool.api.le_rx_start(args.channel);
    });
    if (started != 1) {
      result.error = failed(start_name);
      break;
    }
    const double start_answered = now();
    const std::string label =
        windows > 1 ? text("le-rx %s, window %lld of %lld", on.c_str(),
                           static_cast<long long>(counted) + 1, static_cast<long long>(windows))
                    : "le-rx " + on;
    Waiter::Span span{};
    if (with_tester) {
      sent = send_with_tester(tool, result,
                              send_order(args.channel, le_phy_name(phy), args.length,
                                         static_cast<double>(interval) * 1e-6),
                              args.tester, tester::kDefaultLePackets);
      span.interrupted = tool.waiter.interrupted();
    } else {
      span = wait_test(tool, result, window, label);
      if (span.ended_early) break;
    }
    const double end_sent = now();
    unsigned short count = 0;
    if (call("HW_TEST_BT_LE_Rx_end", [&] { return tool.api.le_rx_end(&count); }) != 1) {
      result.error = failed("HW_TEST_BT_LE_Rx_end");
      break;
    }
    // The controller counts from its start to its end, each somewhere inside its exchange.
    const double end_answered = now();
    // However it came to run that long, a window that may have run past the wrap has a count
    // that may have wrapped.
    if (const double longest = (end_answered - start_sent) / tool.waiter.time_scale();
        longest >= wrap) {
      result.error = text(
          "the window ran up to %.2f s, past the 16-bit count's wrap after %.2f s: "
          "its count (%u) cannot be trusted",
          longest, wrap, count);
      break;
    }
    packets += count;
    seconds +=
        ((end_sent + end_answered) - (start_sent + start_answered)) / 2 / tool.waiter.time_scale();
    uncertain_seconds +=
        ((end_answered - end_sent) + (start_answered - start_sent)) / 2 / tool.waiter.time_scale();
    interrupted = span.interrupted;
    ++counted;
    if (with_tester && !sent) break;
  }
  if (with_tester && !sent) return result;
  if (windows > 1 && !result.error.empty()) {
    result.error += text(" in window %lld of %lld", static_cast<long long>(counted) + 1,
                         static_cast<long long>(windows));
  }
  // With a tester the rate is over the time it spent sending (its count at the ordered interval):
  // the window around that also holds the host's own delays in ordering and ending the count.
  const double rate_seconds =
      with_tester && sent ? static_cast<double>(*sent) * static_cast<double>(interval) * 1e-6
                          : seconds;
  const double rate = rate_seconds > 0 ? static_cast<double>(packets) / rate_seconds : 0.0;
  result.values["duration_s"] = seconds_value(seconds);
  result.values["interrupted"] = interrupted;
  result.values["windows"] = counted;
  result.values["window_s"] = seconds_value(window);
  result.values["packets"] = packets;
  result.values["packets_per_s"] = rounded(rate, 2);
  result.summary = text("%s, %llu packets in %.1f s, %.1f packets/s", on.c_str(),
                        static_cast<unsigned long long>(packets), seconds, rate);
  if (rate_seconds != seconds) result.summary += text(" over the tester's %.2f s", rate_seconds);
  if (windows > 1) {
    result.summary +=
        text("; %lld windows of %.1f s summed, as the 16-bit count wraps after %.2f s",
             static_cast<long long>(counted), window, wrap);
  }
  if (interrupted) result.summary += " (ended by " + stop_name() + ")";
  if (!result.error.empty()) return result;
  result.ok = true;
  if ((judged || with_tester) && !interrupted) {
    // What the tester sent: its count, or its rate over the window that really ran, whose edges
    // are known to within the exchanges that started and ended it.
    const double sent_count = with_tester     ? static_cast<double>(*sent)
                              : args.expected ? static_cast<double>(*args.expected)
                                              : *args.expected_rate * seconds;
    const double uncertain =
        with_tester || args.expected ? 0.0 : *args.expected_rate * uncertain_seconds;
    // Edges known to less than a tenth of the window (the host held during a start or an end)
    // leave too little of it to judge the unit by.
    if (uncertain > 0.1 * sent_count) {
      result.ok = false;
      result.outside_controller = true;
      result.error = text(
          "the window's edges are known only to within %.2f s of its %.2f s (the host was held "
          "while the controller started or ended the test): its packet error rate cannot be "
          "judged",
          uncertain_seconds, seconds);
      return result;
    }
    // Within its edges' uncertainty, what was sent is taken as the count the unit is best
    // judged by: no loss is claimed that the window's edges can explain.
    const double judged_sent =
        std::clamp(static_cast<double>(packets), sent_count - uncertain, sent_count);
    std::string why;
    const auto per = tester::error_rate(
        judged_sent, packets,
        tester::count_tolerance(sent_count, static_cast<std::uint64_t>(counted), uncertain), why);
    if (!per) {
      result.ok = false;
      result.outside_controller = true;
      result.error = why;
      return result;
    }
    result.values["expected"] = static_cast<std::uint64_t>(std::llround(sent_count));
    result.values["packet_error_rate"] = rounded(per->rate, 6);
    result.values["packet_error_rate_upper_95"] = rounded(per->upper_95, 6);
    result.summary += text(", packet error rate %s of %lld sent",
                           record::fraction_text(rounded(per->rate, 6)).c_str(),
                           static_cast<long long>(std::llround(sent_count)));
    if (with_tester) {
      result.summary += " by the tester";
    } else if (args.expected_rate) {
      result.summary += text(" at %g/s", *args.expected_rate);
    }
  }
  return result;
}

}  // namespace bthw::tool
