// The soak run: command exchanges of every kind against the host transport's simulated
// controller, round after round, until the count is reached, with not one failure allowed.
// Every round runs the plain operations; every fifth also an inquiry, whose thread must hand
// over the three simulated neighbours and the completion line, and a test-mode session, whose
// monitor must log the simulated tester from its call to its leaving. The controller is opened
// afresh every hundred rounds. A failure is an operation that does not return 1, an ERROR line
// other than a reader's idle read (a read that saw nothing within the transport's wait), or a
// reader that does not deliver; the run prints its figures and exits 1 on any failure.
//   transport_soak [EXCHANGES]   (default 10000)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"
#include "log_sink.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRoundsPerOpen = 100;
constexpr int kReaderRoundEvery = 5;
constexpr std::size_t kFailuresShown = 10;
// The simulated clock runs a hundred times faster: an inquiry's 6.4 s take 64 ms, and the
// tester still calls 2 ms after test mode's scan enable, long after the entry's last command.
constexpr const char* kTimeScale = "0.01";
// How long a read waits for a byte: also how long test mode's exit may wait for the monitor.
constexpr const char* kReadWaitMs = "20";
constexpr auto kReaderPatience = 10s;

const std::vector<std::string> kNeighbourLines = {
    "    00:5e:10:00:00:01\n", "    00:5e:10:00:00:02\n", "    00:5e:10:00:00:03\n",
    "---Inquiry completed---\n"};

// What the log has shown, and what the reader threads have delivered.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> failures;
  std::size_t failure_count = 0;
  std::size_t idle_reads = 0;
  std::size_t monitored_packets = 0;
  std::size_t tester_left = 0;  // Disconnection Complete events the monitor logged
  std::vector<std::string> inquiry_lines;
  // The monitor's current dump: its byte lines so far, -1 when none is open.
  int dump_bytes = -1;
  bool dump_is_disconnection = false;
};

Record& record() {
  static Record instance;
  return instance;
}

void fail(const std::string& what) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  ++r.failure_count;
  if (r.failures.size() < kFailuresShown) r.failures.push_back(what);
}

// The monitor's lines: "BT_Rx_Thread: read:\n" opens a dump, "BT_Rx_Thread: xx\n" are its bytes;
// a Disconnection Complete begins 04 05.
void follow_monitor(Record& r, const std::string& text) {
  const std::string prefix = "BT_Rx_Thread: ";
  if (text.rfind(prefix, 0) != 0) return;
  const std::string rest = text.substr(prefix.size());
  if (rest == "read:\n") {
    ++r.monitored_packets;
    r.dump_bytes = 0;
    r.dump_is_disconnection = false;
    return;
  }
  if (r.dump_bytes < 0 || rest.size() != 3) {
    r.dump_bytes = -1;
    return;
  }
  if (r.dump_bytes == 0) r.dump_is_disconnection = rest == "04\n";
  if (r.dump_bytes == 1 && r.dump_is_disconnection && rest == "05\n") {
    ++r.tester_left;
    r.changed.notify_all();
  }
  ++r.dump_bytes;
}

void collect_inquiry_line(const char* line) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.inquiry_lines.emplace_back(line);
  r.changed.notify_all();
}

bool wait_until(const std::function<bool(Record&)>& done) {
  Record& r = record();
  std::unique_lock lock(r.mutex);
  return r.changed.wait_for(lock, kReaderPatience, [&] { return done(r); });
}

struct Kind {
  const char* name;
  int exchanges;  // commands sent and answered as expected, per run
  std::function<int(int round)> run;
  bool reader_round_only = false;
  long runs = 0;
};

int run_inquiry(int) {
  {
    std::lock_guard lock(record().mutex);
    record().inquiry_lines.clear();
  }
  if (HW_TEST_BT_Inquiry(collect_inquiry_line) != 1) return 0;
  if (!wait_until([](Record& r) { return r.inquiry_lines.size() >= kNeighbourLines.size(); })) {
    fail("the inquiry did not complete");
    return 1;
  }
  std::lock_guard lock(record().mutex);
  if (record().inquiry_lines != kNeighbourLines) {
    ++record().failure_count;
    record().failures.push_back("the inquiry handed over other lines");
  }
  return 1;
}

// Entry, the tester's whole session in the monitor's log, exit, and a reset for the next round.
int run_test_mode(int round) {
  std::size_t left = 0;
  {
    std::lock_guard lock(record().mutex);
    left = record().tester_left;
  }
  if (HW_TEST_BT_TestMode_enter(static_cast<unsigned int>(round % 8)) != 1) return 0;
  if (!wait_until([left](Record& r) { return r.tester_left > left; })) {
    fail("the monitor did not log the tester leaving");
  }
  return HW_TEST_BT_TestMode_exit() == 1 && HW_TEST_BT_reset() == 1 ? 1 : 0;
}

auto byte(int value) { return static_cast<unsigned char>(value); }

std::vector<Kind> kinds() {
  return {
      {"reset", 1, [](int) { return HW_TEST_BT_reset(); }},
      {"tx-only", 1,
       [](int r) {
         return HW_TEST_BT_TxOnlyTest_start(0x04, byte(r % 79), byte(r % 16), 0x03,
                                            static_cast<unsigned int>(r)) &
                HW_TEST_BT_TxOnlyTest_end();
       }},
      {"tx-only without connection", 1,
       [](int r) {
         return HW_TEST_BT_TxOnlyTest_start(0x0a, byte(r % 79), byte(r % 16), 0x03, 27) &
                HW_TEST_BT_TxOnlyTest_end();
       }},
      {"non-signalling rx", 2,
       [](int r) {
         unsigned int received = 0, bit_errors = 0;
         float packet_error_rate = 0, bit_error_rate = 0;
         return HW_TEST_BT_NonSignalRx_start(byte(r % 79), 0x01, 0x02, 0x11223344) &
                HW_TEST_BT_NonSignalRx_end(&received, &packet_error_rate, &bit_errors,
                                           &bit_error_rate);
       }},
      {"le tx", 2,
       [](int r) {
         return HW_TEST_BT_LE_Tx_start(byte(r % 8), byte(r % 40)) & HW_TEST_BT_LE_Tx_end();
       }},
      {"le rx", 2,
       [](int r) {
         unsigned short count = 0;
         return HW_TEST_BT_LE_Rx_start(byte(r % 40)) & HW_TEST_BT_LE_Rx_end(&count);
       }},
      // Every PHY, length, payload type and modulation index the simulator supports.
      {"le enhanced tx", 2,
       [](int r) {
         return HW_TEST_BT_LE_Enhanced_Tx_start(byte(r % 40), byte(r % 256), byte(r % 8),
                                                byte(1 + r % 4)) &
                HW_TEST_BT_LE_Tx_end();
       }},
      {"le enhanced rx", 2,
       [](int r) {
         unsigned short count = 0;
         return HW_TEST_BT_LE_Enhanced_Rx_start(byte(r % 40), byte(1 + r % 3), byte(r % 2)) &
                HW_TEST_BT_LE_Rx_end(&count);
       }},
      // The Command Status that acknowledges the inquiry is read by its thread.
      {"inquiry", 1, run_inquiry, true},
      // Four entry commands and the reset after the session.
      {"test mode", 5, run_test_mode, true},
  };
}

}  // namespace

namespace {

// The library's log: idle reads are counted, every other ERROR line is a failure.
void on_line(int priority, const char* tag, const char* text) {
  const std::string line = text;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  follow_monitor(r, line);
  if (priority == 6) {
    if (line == "BT_Rx_Thread: Zero byte read\n" || line == "BT_Inquiry_Thread: Zero byte read\n") {
      ++r.idle_reads;
    } else {
      ++r.failure_count;
      if (r.failures.size() < kFailuresShown) r.failures.push_back(std::string(tag) + line);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  logsink::install(on_line);
  const long target = argc > 1 ? std::atol(argv[1]) : 10000;
  ::setenv("BTHW_TRANSPORT", "sim", 1);
  ::setenv("BTHW_SIM_TIME_SCALE", kTimeScale, 1);
  ::setenv("BTHW_TRANSPORT_TIMEOUT_MS", kReadWaitMs, 1);
  const auto start = Clock::now();

  std::vector<Kind> table = kinds();
  long exchanges = 0, opens = 0;
  auto open = [&] {
    ++opens;
    if (HW_TEST_BT_init() == 1) return true;
    fail("the controller did not open");
    return false;
  };
  auto run_round = [&](int round) {
    for (Kind& kind : table) {
      if (kind.reader_round_only && round % kReaderRoundEvery != 0) continue;
      if (kind.run(round) != 1) {
        fail(std::string(kind.name) + " failed in round " + std::to_string(round));
      }
      ++kind.runs;
      exchanges += kind.exchanges;
    }
  };
  // What the first open, readers and threads set up for good (the allocator's arenas, a
  // sanitizer's own thread) is not counted: the figures are taken after a first round.
  if (!open()) return 1;
  run_round(0);
  HW_TEST_BT_deinit();
  const process::Figures before = process::Figures::now();
  int round = 1;
  for (; exchanges < target; ++round) {
    if ((round - 1) % kRoundsPerOpen == 0) {
      if (round > 1) HW_TEST_BT_deinit();
      if (!open()) break;
    }
    run_round(round);
  }
  HW_TEST_BT_deinit();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const process::Figures after = process::Figures::settled(before);

  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (after.threads > before.threads || after.descriptors != before.descriptors) {
    ++r.failure_count;
    r.failures.push_back("threads or descriptors left behind");
  }
  std::string per_kind;
  for (const Kind& kind : table) {
    if (!per_kind.empty()) per_kind += ", ";
    per_kind += std::string(kind.name) + " " + std::to_string(kind.runs * kind.exchanges);
  }
  std::printf("soak: %ld exchanges, %zu failures, in %d rounds over %ld opens, %.1f s\n", exchanges,
              r.failure_count, round, opens, seconds);
  std::printf("soak: by kind: %s\n", per_kind.c_str());
  std::printf(
      "soak: %zu monitored packets, %zu tester sessions seen to the end, %zu idle reads; %s\n",
      r.monitored_packets, r.tester_left, r.idle_reads, before.compared_with(after).c_str());
  for (const std::string& failure : r.failures) std::printf("soak: FAILURE %s\n", failure.c_str());
  return r.failure_count == 0 ? 0 : 1;
}
