// Floor calls through the vendor library's entry points, as the library reaches them.
#include "floor.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "bluetooth_hw_test.h"
#include "log_sink.h"
#include "loopback.h"

namespace bench::floor {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The trailing space is part of the tag text, and LineCounter's search strings contain it too.
constexpr const char* kTag = "BT_HW_TEST ";
constexpr int kDebug = 3;
constexpr int kWarn = 5;
// Stands for the line number that the library's entry trace carries.
constexpr int kTraceLine = 100;

// Event type, event code and length, then 0x01, the opcode 0x0c03 low byte first and a zero
// status. Matching all seven bytes therefore checks which command was answered as well as its
// success.
constexpr std::array<std::uint8_t, 7> kResetComplete = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
constexpr std::array<std::uint8_t, 7> kLeRxComplete = {0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x00};
constexpr std::array<std::uint8_t, 7> kLeEndHead = {0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00};
constexpr std::array<std::uint8_t, 4> kConnectionHead = {0x04, 0x03, 0x0b, 0x00};
constexpr std::array<std::uint8_t, 7> kRfComplete = {0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x00};
// 0x14 is 20 parameter bytes: four up to the status, then the four 32-bit words that
// non_signal_rx_end() decodes.
constexpr std::array<std::uint8_t, 7> kReportHead = {0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00};

// Both pointers stay null until bind_transport() fills them, and the operations call straight
// through them, so it must succeed first.
bt_send_data_fn send = nullptr;
bt_receive_data_fn receive = nullptr;

void trace(const char* label) { __android_log_print(kWarn, kTag, "%s #%d", label, kTraceLine); }

void dump(const char* label, const char* heading, Bytes bytes) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The heading is itself the format and must hold exactly one %s, for the label; that is why the
  // warning is off around this call.
  __android_log_print(kDebug, kTag, heading, label);
#pragma GCC diagnostic pop
  for (const std::uint8_t value : bytes) {
    __android_log_print(kDebug, kTag, "%s: %02x\n", label, static_cast<unsigned>(value));
  }
}

// Sends and dumps.
bool write(const char* label, Bytes command) {
  if (send(loopback::kDescriptor, command.data(), static_cast<std::uint32_t>(command.size())) < 0) {
    return false;
  }
  dump(label, "%s: write:\n", command);
  return true;
}

// Reads, dumps and compares the first expected.size() bytes.
bool read(const char* label, std::span<std::uint8_t> buffer, Bytes expected) {
  // Asks for the full buffer at once, so the array size a caller picks decides how many bytes
  // leave the pending reply.
  if (receive(loopback::kDescriptor, buffer.data(), static_cast<std::uint32_t>(buffer.size())) <
      0) {
    return false;
  }
  dump(label, "%s: read:\n", buffer);
  // The buffer must be at least as long as expected, whose size bounds the comparison. A
  // mismatched reply has already been dumped.
  return std::memcmp(buffer.data(), expected.data(), expected.size()) == 0;
}

// The vendor RF test command with only its fixed bytes set.
constexpr std::array<std::uint8_t, 27> rf_test_command(std::uint8_t test_type) {
  std::array<std::uint8_t, 27> command{};
  command[0] = 0x01;
  command[1] = 0x0d;
  command[2] = 0xfc;
  // 0x17 counts the 23 parameter bytes after this four-byte header, 27 in all.
  command[3] = 0x17;
  command[6] = test_type;
  command[11] = 0x01;
  command[15] = 0x02;
  command[17] = 0x01;
  return command;
}

std::uint32_t le32(Bytes b, std::size_t at) {
  // The top byte is widened to unsigned before its shift, since 0x80 or more shifted by 24 as int
  // would run into the sign bit. Bytes e8 03 00 00 give 0x3e8, 1000.
  return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

bool bind_transport() {
  // RTLD_NOLOAD only finds a library the process already has and gives null otherwise, so this
  // cannot bring in a second transport.
  void* vendor = dlopen("libbluetooth_zel_pure.so", RTLD_NOW | RTLD_NOLOAD);
  if (vendor == nullptr) return false;
  send = reinterpret_cast<bt_send_data_fn>(dlsym(vendor, "bt_send_data"));
  receive = reinterpret_cast<bt_receive_data_fn>(dlsym(vendor, "bt_receive_data"));
  dlclose(vendor);  // still loaded: the harness links it
  return send != nullptr && receive != nullptr;
}

bool reset() {
  constexpr const char* label = "HW_TEST_BT_reset";
  trace(label);
  constexpr std::array<std::uint8_t, 4> command = {0x01, 0x03, 0x0c, 0x00};
  std::array<std::uint8_t, 7> reply;
  return write(label, command) && read(label, reply, kResetComplete);
}

bool le_rx_start() {
  constexpr const char* label = "HW_TEST_BT_LE_Rx_start";
  trace(label);
  std::array<std::uint8_t, 5> command = {0x01, 0x1d, 0x20, 0x01, 0x00};
  command[4] = kLeChannel;
  std::array<std::uint8_t, 7> reply;
  return write(label, command) && read(label, reply, kLeRxComplete);
}

bool le_rx_end() {
  constexpr const char* label = "HW_TEST_BT_LE_Rx_end";
  trace(label);
  constexpr std::array<std::uint8_t, 4> command = {0x01, 0x1f, 0x20, 0x00};
  std::array<std::uint8_t, 9> reply;
  if (!write(label, command) || !read(label, reply, kLeEndHead)) return false;
  // Low byte first: 0x34 then 0x12 gives 0x1234, or 4660.
  const auto count = static_cast<unsigned short>(reply[7] | (reply[8] << 8));
  benchmark::DoNotOptimize(count);
  return true;
}

bool tx_only_start() {
  constexpr const char* label = "HW_TEST_BT_TxOnlyTest_start";
  trace(label);
  auto command = rf_test_command(kTxTestType);
  command[7] = kTxByte7;
  command[8] = kTxByte8;
  command[12] = kTxByte12;
  // 300 is 0x012c, so byte 13 gets 0x2c and byte 14 gets 0x01.
  command[13] = static_cast<std::uint8_t>(kTxBytes13To14 & 0xff);
  command[14] = static_cast<std::uint8_t>((kTxBytes13To14 >> 8) & 0xff);
  std::array<std::uint8_t, 14> connection;
  std::array<std::uint8_t, 7> complete;
  // The two events arrive back to back, 14 then 7 bytes, so the reads must keep this order and
  // these sizes.
  return write(label, command) && read(label, connection, kConnectionHead) &&
         read(label, complete, kRfComplete);
}

bool non_signal_rx_end() {
  constexpr const char* label = "HW_TEST_BT_NonSignalRx_end";
  trace(label);
  constexpr auto command = rf_test_command(0xff);
  std::array<std::uint8_t, 23> report;
  if (!write(label, command) || !read(label, report, kReportHead)) return false;
  const unsigned int word_0 = le32(report, 7);
  // Scaled down by a million: a raw 2500000 becomes 2.5.
  const float word_1 = static_cast<float>(le32(report, 11)) / 1000000.0F;
  const unsigned int word_2 = le32(report, 15);
  const float word_3 = static_cast<float>(le32(report, 19)) / 1000000.0F;
  benchmark::DoNotOptimize(word_0);
  benchmark::DoNotOptimize(word_1);
  benchmark::DoNotOptimize(word_2);
  benchmark::DoNotOptimize(word_3);
  return true;
}

}  // namespace bench::floor
