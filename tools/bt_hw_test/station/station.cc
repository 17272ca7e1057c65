// Steps on one controller, their diagnosis from the controller's own bytes, and the way back to
// an idle controller.
#include "station/station.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "controller/link_watch.h"
#include "controller/registry.h"
#include "controller/signals.h"
#include "controller/threads.h"
#include "log/hci.h"
#include "log/log_sink.h"
#include "tester/tester.h"

namespace bthw::tool {

namespace {

// How long the library's readers get to see the stop flag and end: a read wait or two.
constexpr std::chrono::milliseconds kReaderStopLimit{5000};

// The packets of a dump, split by their own lengths.
std::vector<std::vector<std::uint8_t>> packets_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::span<const std::uint8_t> rest(bytes.data() + at, bytes.size() - at);
    const auto length = hci::packet_length(rest);
    const std::size_t take = !length || *length == 0 ? rest.size() : std::min(*length, rest.size());
    packets.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    at += take;
  }
  return packets;
}

std::uint16_t opcode_of(const std::vector<std::uint8_t>& command) {
  if (command.size() < 3 || command[0] != hci::kCommandPacket) return 0;
  return static_cast<std::uint16_t>(command[1] | (command[2] << 8));
}

// What an answer to `opcode` says, when it refuses it.
std::string refusal(std::uint16_t opcode, const hci::Answer& answer) {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02x", answer.status);
  if (hci::is_vendor(opcode) && answer.status == hci::kStatusUnknownCommand) {
    return hci::command_name(opcode) + " command unknown to this controller (" + code +
           "): not a controller of this vendor";
  }
  return "controller refused " + hci::command_name(opcode) + ": " +
         hci::status_name(answer.status) + " (" + code + ")";
}

// The answer's diagnosis, or "" when the bytes hold no answer to `opcode`.
std::string from_answer(std::uint16_t opcode, const std::vector<std::uint8_t>& answer_bytes) {
  for (const auto& packet : packets_of(answer_bytes)) {
    const auto answer = hci::answer_of(packet);
    if (answer && answer->opcode == opcode && answer->has_status && answer->status != 0) {
      return refusal(opcode, *answer);
    }
  }
  if (answer_bytes.empty()) return "";
  const auto packets = packets_of(answer_bytes);
  return "controller answered " + hci::describe(packets.front(), false).substr(2) +
         " where the library waited for another answer to " + hci::command_name(opcode);
}

int errno_in(const std::vector<std::string>& errors) {
  for (const auto& line : errors) {
    const auto at = line.find("errno ");
    if (at != std::string::npos) return std::atoi(line.c_str() + at + 6);
  }
  return 0;
}

}  // namespace

std::vector<std::uint16_t> commands_of(const std::string& op) {
  const Operation* row = find_operation(op);
  return row != nullptr ? row->commands : std::vector<std::uint16_t>{};
}

std::string reach_hint(const std::string& transport, int error) {
  if (transport.rfind("unix:", 0) == 0 && (error == ECONNREFUSED || error == ENOENT)) {
    const std::string path = transport.substr(5);
    std::string hint = "nothing serves " + path;
    if (path.find("bt-server-bredr") != std::string::npos) {
      hint += " (BlueZ's virtual controller: scripts/btvirt.sh start)";
    } else {
      hint +=
          " (for BlueZ's virtual controller: scripts/btvirt.sh start, then "
          "unix:/tmp/bt-server-bredr)";
    }
    return hint;
  }
  if (transport.rfind("tcp:", 0) == 0 && error == ECONNREFUSED) {
    return "nothing listens at " + transport.substr(4);
  }
  if (transport.rfind("serial:", 0) == 0 && (error == ENOENT || error == EACCES)) {
    return error == ENOENT ? "no such serial device" : "no permission to open the serial device";
  }
  return "";
}

Station::Reach Station::identify() {
  const Transport& transport = tool_.api.transport;
  if (transport.init == nullptr) {
    identity_.problem = "the vendor transport's entry points are not available to the tool";
    return Reach::kReached;
  }
  Session session(transport);
  if (!session.open()) {
    const int error = session.error();
    error_ = "cannot open the controller: " + hci::errno_name(error);
    if (const std::string hint = reach_hint(tool_.transport.text, error); !hint.empty())
      error_ += ": " + hint;
    identity_.problem = error_;
    return error == EINVAL ? Reach::kRefused : Reach::kUnreachable;
  }
  transport_usable_ = true;
  identity_ = session.identify();
  session.close();
  if (!identity_.answered) silent_ = false;  // decided by the first step as well
  log::note(log::kInfo, "%s", identity_.summary().c_str());
  return Reach::kReached;
}

bool Station::open_library(Result& failure) {
  if (library_open_) return true;
  ControllerHandle controller(tool_.api);
  if (controller.open()) {
    library_open_ = true;
    return true;
  }
  failure.error = controller.error();
  failure.diagnosis = error_.empty() ? "the controller did not open through the library" : error_;
  return false;
}

void Station::close_library() {
  if (!library_open_) return;
  BlockingCall marked("HW_TEST_BT_deinit");
  tool_.api.deinit();
  link_watch::closed();
  library_open_ = false;
  tool_.activity = Activity{};
}

std::string Station::unsupported(const std::vector<std::uint16_t>& commands) const {
  for (const std::uint16_t opcode : commands) {
    if (!identity_.supports(opcode)) {
      return std::string(kUnsupported) + ": it does not list " + hci::command_name(opcode) +
             " among its commands";
    }
  }
  return "";
}

Result Station::run(const Invocation& step) {
  log::begin_step();
  Result result(step.op);
  if (stop_signal() != 0) {
    result.skipped = true;
    result.error = "not run: " + signal_name(stop_signal()) + " arrived";
    return result;
  }
  if (std::string why = unsupported(step.commands); !why.empty()) {
    result.skipped = true;
    result.unsupported = true;
    result.error = kUnsupported;
    result.diagnosis = std::move(why);
    return result;
  }
  // The transport could not open it a moment ago: its error has been said once.
  if (!error_.empty() && !transport_usable_) {
    result.error = error_;
    if (!identity_.answered) silent_ = true;
    return result;
  }
  if (!open_library(result)) {
    if (!identity_.answered) silent_ = true;
    return result;
  }
  // A tester other fixtures share is this step's from before the unit starts until it is idle
  // again: no other fixture's unit is measured or sent packets while this one's is on.
  const Operation* row = find_operation(step.op);
  std::string why;
  const tester::Held held(row != nullptr && row->uses_tester ? tool_.tester : nullptr, why);
  if (!held.ok()) {
    result.error = why;
    result.outside_controller = true;
    result.aborted = stop_signal() != 0;
    return result;
  }
  dirty_ = true;
  tool_.step = step.name;
  result = step.run(tool_);
  // In the controller's time, as every duration the tool shows.
  const double call_seconds = last_call_seconds() / tool_.waiter.time_scale();
  const log::StepLog record = log::step();
  result.library_errors = record.errors;
  result.idle_reads = record.idle_reads;
  const int signal = stop_signal();
  if (signal != 0 && !(result.stop_ends_it && signal == SIGINT)) {
    result.aborted = true;
    result.ok = false;
    if (result.error.empty()) result.error = "aborted by " + signal_name(signal);
  }
  // Every call may have succeeded while the controller went away under the step.
  if (result.ok && !result.aborted && (controller_gone(record) || link_watch::gone())) {
    result.ok = false;
    result.error = "the controller went away during the step";
  }
  if (!result.ok && !result.aborted && !result.outside_controller) {
    result.diagnosis = diagnose(record, call_seconds);
    if (!record.read_any && !identity_.answered) silent_ = true;
  }
  if (result.ok && row != nullptr && row->leaves_clean) dirty_ = false;
  if (!result.ok || (row != nullptr && row->idle_after) || !tool_.activity.readers.empty()) {
    to_idle();
    if (!result.ok) close_library();
  }
  return result;
}

std::string Station::diagnose(const log::StepLog& record, double call_seconds) {
  if (record.failing_reads > 0) {
    return "the transport's reads fail at once (" + std::to_string(record.failing_reads) +
           " back to back): the controller's link is gone";
  }
  // A reader found the link gone: what the controller answered before says nothing of that.
  std::vector<std::string> gone_lines;
  for (const auto& line : record.errors) {
    if (line.find(kLinkGoneLine) != std::string::npos) gone_lines.push_back(line);
  }
  if (!gone_lines.empty()) {
    const int gone = errno_in(gone_lines);
    return "the transport failed: " + hci::errno_name(gone) + ": the controller closed the link";
  }
  // Seen on the link itself, while nothing of the library's read from it.
  if (std::string why; link_watch::gone(&why)) return why;
  const std::uint16_t opcode = opcode_of(record.sent);
  if (opcode != 0) {
    if (std::string found = from_answer(opcode, record.answer); !found.empty()) return found;
  }
  const int error = errno_in(record.errors);
  if (error == ETIMEDOUT || (error == 0 && !record.read_any && opcode != 0)) {
    // The transport drops the bytes of a read that timed out: ask again to see them.
    if (opcode != 0 && transport_usable_) {
      if (std::string seen = probe(record.sent, call_seconds); !seen.empty()) return seen;
    }
    return text("no answer within %.1f s: check power, cable, baud rate", call_seconds);
  }
  if (error != 0) {
    std::string why = "the transport failed: " + hci::errno_name(error);
    if (error == ECONNRESET || error == EPIPE || error == EIO) {
      why += ": the controller closed the link";
    } else if (error == EBADF) {
      why += ": the controller was closed";
    }
    return why;
  }
  if (!record.errors.empty()) return "the library reports: " + record.errors.front();
  return "";
}

std::string Station::probe(const std::vector<std::uint8_t>& command, double call_seconds) {
  close_library();
  Session session(tool_.api.transport);
  if (!session.open()) return "";
  log::note(log::kInfo, "sending %s again to see its answer",
            hci::command_name(opcode_of(command)).c_str());
  bool any = false;
  const auto event = session.command(command, &any);
  session.command(command_packet(hci::kOpReset));
  session.close();
  if (!event) return "";
  const auto answer = hci::answer_of(event->bytes);
  const std::uint16_t opcode = opcode_of(command);
  if (answer->has_status && answer->status != 0) return refusal(opcode, *answer);
  return text(
      "controller accepted %s (%s) but sent nothing more within %.1f s of what the "
      "library waits for",
      hci::command_name(opcode).c_str(), hci::event_name(answer->event).c_str(), call_seconds);
}

bool Station::to_idle() {
  cleaning_up();
  if (library_open_) {
    Activity& activity = tool_.activity;
    if (activity.test_mode || any_running(activity.readers)) {
      // Sets the stop flag that both readers look at, and joins the monitor.
      BlockingCall marked("HW_TEST_BT_TestMode_exit");
      tool_.api.test_mode_exit();
      activity.test_mode = false;
    }
    if (!all_gone_within(activity.readers, kReaderStopLimit)) {
      log::note(log::kWarn, "a library reader still runs; closing the controller ends it");
      close_library();
    }
    activity.readers.clear();
  }
  if (!dirty_) return true;
  // One attempt: a controller that cannot be reset now will not be by trying again.
  dirty_ = false;
  if (library_open_) {
    log::begin_step();
    bool reset = false;
    {
      BlockingCall marked("HW_TEST_BT_reset");
      reset = tool_.api.reset != nullptr && tool_.api.reset() == 1;
    }
    if (reset) return true;
    const log::StepLog record = log::step();
    reset_error_ = record.errors.empty() ? "HW_TEST_BT_reset returned 0" : record.errors.front();
    close_library();
    // Nothing answers: the reset has been sent, and another would only wait as long.
    if (!record.read_any) return false;
  }
  if (!transport_usable_) return false;
  Session session(tool_.api.transport);
  bool reset = false;
  if (session.open()) {
    reset = session.command(command_packet(hci::kOpReset)).has_value();
    session.close();
  }
  if (!reset && reset_error_.empty()) reset_error_ = "no answer to HCI_Reset through the transport";
  return reset;
}

bool Station::finish() {
  const bool idle = to_idle();
  close_library();
  return idle;
}

}  // namespace bthw::tool
