// The test-mode traffic monitor against the loopback transport: how many bytes a second it
// reads and dumps, with the no-op log and with the host log stand-in writing to /dev/null, to a
// file and to a pipe (whose lines are counted against the bytes dumped), and how long
// HW_TEST_BT_TestMode_exit takes while packets flow.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bluetooth_hw_test.h"
#include "log_sink.h"
#include "loopback.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// A packet of the given total length with its header filled in and a counting payload.
template <std::size_t Length>
constexpr std::array<std::uint8_t, Length> acl_packet() {
  std::array<std::uint8_t, Length> packet{};
  constexpr std::size_t payload = Length - 5;
  packet[0] = 0x02;  // ACL data
  packet[1] = 0x01;  // Handle 0x001, PB_Flag 2: first automatically flushable packet
  packet[2] = 0x20;
  packet[3] = static_cast<std::uint8_t>(payload & 0xff);  // Data_Total_Length, low byte first
  packet[4] = static_cast<std::uint8_t>(payload >> 8);
  for (std::size_t i = 5; i < Length; ++i) packet[i] = static_cast<std::uint8_t>(i);
  return packet;
}

// A DM1-sized and a DH5-sized ACL packet.
constexpr auto kAcl32 = acl_packet<32>();
constexpr auto kAcl344 = acl_packet<344>();
// Number Of Completed Packets for one handle, the event a tester's traffic brings most.
constexpr std::array<std::uint8_t, 8> kEvent8 = {
    0x04, 0x13, 0x05,  // event, Number Of Completed Packets, 5 parameter bytes
    0x01,              // Num_Handles
    0x01, 0x00,        // Connection_Handle
    0x01, 0x00,        // Num_Completed_Packets
};
// The largest event: a vendor event with 255 parameter bytes.
constexpr std::array<std::uint8_t, 258> kEvent258 = [] {
  std::array<std::uint8_t, 258> packet{};
  packet[0] = 0x04;
  packet[1] = 0xff;
  packet[2] = 0xff;
  for (std::size_t i = 3; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
  return packet;
}();

constexpr unsigned int kPowerLevel = 7;

// Bytes granted per iteration: enough that the two hand-overs per iteration do not count.
constexpr std::size_t kGrantBytesNoop = 256 * 1024;
constexpr std::size_t kGrantBytesHostLog = 64 * 1024;

using bench::Log;

// Starts the monitor over the packet repeated; false (and the benchmark skipped) if it fails.
bool start_monitor(benchmark::State& state, Bytes packet, Log log) {
  loopback::stream(packet);
  bench::set_log(log);
  if (HW_TEST_BT_TestMode_enter(kPowerLevel) == 1) return true;
  bench::set_log(Log::kNoop);
  state.SkipWithError("HW_TEST_BT_TestMode_enter failed");
  return false;
}

// Lets packets flow, so that the monitor sees the stop flag after its next packet. Returns the
// bytes it read from the stream, every one of them dumped: it stops only between packets.
std::uint64_t stop_monitor(Bytes packet) {
  loopback::grant(loopback::kUnlimited);
  HW_TEST_BT_TestMode_exit();
  const std::uint64_t bytes = loopback::packets_streamed() * packet.size();
  loopback::stream({});
  bench::set_log(Log::kNoop);
  return bytes;
}

void monitor(benchmark::State& state, Bytes packet, Log log) {
  const std::size_t grant_bytes = log == Log::kNoop ? kGrantBytesNoop : kGrantBytesHostLog;
  const std::uint64_t packets = std::max<std::size_t>(1, grant_bytes / packet.size());
  if (!start_monitor(state, packet, log)) return;
  for (auto _ : state) {
    loopback::grant(packets);
    loopback::wait_for_drain();
  }
  const auto timed_bytes = static_cast<double>(state.iterations()) * static_cast<double>(packets) *
                           static_cast<double>(packet.size());
  const std::uint64_t dumped = stop_monitor(packet);
  state.SetBytesProcessed(static_cast<std::int64_t>(timed_bytes));
  if (bench::counted(log)) {
    const bench::Counted counted = bench::last_count();
    state.counters["bytes_dumped"] = static_cast<double>(dumped);
    state.counters["byte_lines"] = static_cast<double>(counted.byte_lines);
    state.counters["whole_lines"] = counted.whole ? 1 : 0;
  }
}

// Packets the monitor reads before the stop is timed, so that it is in full flow.
constexpr std::uint64_t kPacketsBeforeStop = 16;

void stop(benchmark::State& state, Bytes packet, Log log) {
  double worst = 0;
  for (auto _ : state) {
    if (!start_monitor(state, packet, log)) return;
    loopback::grant(loopback::kUnlimited);
    while (loopback::packets_streamed() < kPacketsBeforeStop) std::this_thread::yield();
    const auto begin = std::chrono::steady_clock::now();
    HW_TEST_BT_TestMode_exit();
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - begin;
    loopback::stream({});
    bench::set_log(Log::kNoop);
    state.SetIterationTime(taken.count());
    worst = std::max(worst, taken.count());
  }
  state.counters["max_us"] = worst * 1e6;
}

// Enough stops for a maximum worth showing, few enough that each run stays short.
constexpr benchmark::IterationCount kStops = 200;

struct Traffic {
  const char* name;
  Bytes packet;
  bool stop;  // its stop latency measured too
};

constexpr Traffic kTraffic[] = {
    {"acl_32B", kAcl32, true},
    {"acl_344B", kAcl344, true},
    {"event_8B", kEvent8, false},
    {"event_258B", kEvent258, false},
};

struct Sink {
  const char* name;
  Log log;
};

constexpr Sink kSinks[] = {{"noop", Log::kNoop},      {"devnull", Log::kDevNull},
                           {"file", Log::kFile},      {"pipe", Log::kPipe},
                           {"tool", Log::kTool},      {"tool_v", Log::kToolPackets},
                           {"tool_vv", Log::kToolAll}};

// "monitor/<traffic>/<log>" for each traffic and log; "stop/<traffic>/<log>" with the no-op log
// and the host log to /dev/null.
const bool registered = [] {
  for (const Traffic& traffic : kTraffic) {
    for (const Sink& sink : kSinks) {
      const std::string suffix = std::string("/") + traffic.name + "/" + sink.name;
      benchmark::RegisterBenchmark(("monitor" + suffix).c_str(), monitor, traffic.packet, sink.log)
          ->UseRealTime();
      if (traffic.stop && (sink.log == Log::kNoop || sink.log == Log::kDevNull)) {
        benchmark::RegisterBenchmark(("stop" + suffix).c_str(), stop, traffic.packet, sink.log)
            ->UseManualTime()
            ->Iterations(kStops);
      }
    }
  }
  return true;
}();

}  // namespace
