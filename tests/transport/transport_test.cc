// The host transport's settings and descriptors, called directly at its entry points: the
// error text of every malformed setting, the table of open descriptors, and the simulated
// controller's clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "entry_points.h"

namespace {

using namespace entry;
using namespace std::chrono_literals;

// One row of the table below. The generator at the end of the instantiation turns name into the
// test's suffix, so it must be unique and made of letters, digits or underscores, or GoogleTest
// rejects it. value and reason are std::string because some rows build them, such as the path of
// 107 repeated letters.
struct MalformedCase {
  const char* name;
  const char* variable;
  std::string value;
  std::string reason;  // the text between the value and the accepted forms
};

class MalformedSetting : public ::testing::TestWithParam<MalformedCase> {};

// Compared character for character with what the library prints, so a scenario, transport kind or
// limit added to that message has to be added here as well. It is expected only after a bad
// BTHW_TRANSPORT; the reasons for the other variables already say what they accept.
const std::string kAcceptedForms =
    "accepted: sim[:SCENARIO] (SCENARIO one of default, alone, foreign, silent, weak, short, "
    "le-no-coded, le-long-packets, weak-tx, off-frequency; default sim:default), unix:PATH, "
    "tcp:HOST:PORT, "
    "serial:DEVICE[,BAUD][,flow] (BAUD 115200 (default) to 4000000), hci:N or hci:hciN (the "
    "kernel's controller hciN, N 0 to 65534)";

// Starts from a working simulator environment and spoils one variable, so the refusal can only
// come from that setting. The spoiled value is set after Env because many rows override
// BTHW_TRANSPORT itself.
TEST_P(MalformedSetting, FailsTheOpenWithEinvalAndOneLineNamingWhatIsAccepted) {
  const MalformedCase& c = GetParam();
  Env env("sim");
  ScopedEnv bad(c.variable, c.value);
  peer::StderrCapture stderr_text;
  // Cleared so that the EINVAL checked below was set by this open and is not left over from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, EINVAL);
  // For TcpPortZero this gives: libbluetooth_zel_pure: BTHW_TRANSPORT="tcp:localhost:0": expected
  // tcp:HOST:PORT with a port from 1 to 65535, followed by the accepted forms.
  std::string expected =
      "libbluetooth_zel_pure: " + std::string(c.variable) + "=\"" + c.value + "\": " + c.reason;
  // The conversion to std::string makes this a comparison of text; two const char pointers would
  // be compared by address.
  if (std::string(c.variable) == "BTHW_TRANSPORT") expected += "; " + kAcceptedForms;
  // Equality, not a search: a second line, a repeated message or a missing newline fails the test
  // too.
  EXPECT_EQ(stderr_text.text(), expected + "\n");
}

// The upper limit is one hour. The rows try 3600001 in decimal and again as 0x36EE81, the same
// number, so the limit is checked in both notations.
const std::string kTimeoutReason = "expected milliseconds from 1 to 3600000 (default 1000)";
const std::string kScaleReason =
    "expected real seconds per simulated second, from 0.0001 to 1000 (default 1; 0.001 runs the "
    "simulated clock a thousand times faster)";
const std::string kLossReason =
    "expected CHANNELS=FRACTION[,...], CHANNELS a channel or a range such as 17 or 30-39 (0 to "
    "39), FRACTION of the packets lost from 0 to 1";
// Shared by a missing host, a missing port and a port out of range. The rows sit just outside the
// limits: 0, 65536 and 0x10000, which is 65536 again.
const std::string kTcpReason = "expected tcp:HOST:PORT with a port from 1 to 65535";
// 65535 is refused although it fits in sixteen bits, because the kernel uses that number to mean
// no controller.
const std::string kHciReason = "expected hci:N or hci:hciN with N from 0 to 65534";

// Limits are probed with the nearest value outside them where one exists. The long socket path is
// a slash and 107 letters, 108 bytes in all, one more than allowed. The serial rows also fix the
// order of options: a rate after flow is reported as unexpected, not as a bad rate.
INSTANTIATE_TEST_SUITE_P(
    Transport, MalformedSetting,
    ::testing::Values(
        MalformedCase{"UnknownKind", "BTHW_TRANSPORT", "usb:1", "unknown transport"},
        MalformedCase{"BareWord", "BTHW_TRANSPORT", "simulator", "unknown transport"},
        MalformedCase{"UnknownScenario", "BTHW_TRANSPORT", "sim:noisy",
                      "unknown scenario \"noisy\""},
        MalformedCase{"EmptyScenario", "BTHW_TRANSPORT", "sim:", "unknown scenario \"\""},
        MalformedCase{"UnixWithoutPath", "BTHW_TRANSPORT", "unix:", "no socket path"},
        MalformedCase{"UnixPathTooLong", "BTHW_TRANSPORT", "unix:/" + std::string(107, 'p'),
                      "socket path longer than 107 bytes"},
        MalformedCase{"TcpWithoutPort", "BTHW_TRANSPORT", "tcp:localhost", kTcpReason},
        MalformedCase{"TcpWithoutHost", "BTHW_TRANSPORT", "tcp::4000", kTcpReason},
        MalformedCase{"TcpPortZero", "BTHW_TRANSPORT", "tcp:localhost:0", kTcpReason},
        MalformedCase{"TcpPortTooLarge", "BTHW_TRANSPORT", "tcp:localhost:65536", kTcpReason},
        MalformedCase{"TcpPortNotANumber", "BTHW_TRANSPORT", "tcp:localhost:http", kTcpReason},
        MalformedCase{"SerialWithoutDevice", "BTHW_TRANSPORT", "serial:", "no serial device"},
        MalformedCase{"SerialUnusualRate", "BTHW_TRANSPORT", "serial:/dev/ttyS0,9600",
                      "unsupported rate 9600"},
        MalformedCase{"SerialFlowBeforeRate", "BTHW_TRANSPORT", "serial:/dev/ttyS0,flow,921600",
                      "unexpected \"921600\" after the device"},
        MalformedCase{"SerialUnknownOption", "BTHW_TRANSPORT", "serial:/dev/ttyS0,921600,parity",
                      "unexpected \"parity\" after the device"},
        MalformedCase{"SerialTrailingComma", "BTHW_TRANSPORT", "serial:/dev/ttyS0,",
                      "unexpected \"\" after the device"},
        MalformedCase{"HciWithoutNumber", "BTHW_TRANSPORT", "hci:", kHciReason},
        MalformedCase{"HciNameWithoutNumber", "BTHW_TRANSPORT", "hci:hci", kHciReason},
        MalformedCase{"HciNoController", "BTHW_TRANSPORT", "hci:65535", kHciReason},
        MalformedCase{"HciNegative", "BTHW_TRANSPORT", "hci:-1", kHciReason},
        MalformedCase{"HciTrailingText", "BTHW_TRANSPORT", "hci:hci0x", kHciReason},
        MalformedCase{"HciPath", "BTHW_TRANSPORT", "hci:/dev/hci0", kHciReason},
        MalformedCase{"TimeoutZero", "BTHW_TRANSPORT_TIMEOUT_MS", "0", kTimeoutReason},
        MalformedCase{"TimeoutNegative", "BTHW_TRANSPORT_TIMEOUT_MS", "-5", kTimeoutReason},
        MalformedCase{"TimeoutWithUnit", "BTHW_TRANSPORT_TIMEOUT_MS", "10s", kTimeoutReason},
        MalformedCase{"TimeoutTooLong", "BTHW_TRANSPORT_TIMEOUT_MS", "3600001", kTimeoutReason},
        MalformedCase{"ScaleZero", "BTHW_SIM_TIME_SCALE", "0", kScaleReason},
        MalformedCase{"ScaleNegative", "BTHW_SIM_TIME_SCALE", "-0.5", kScaleReason},
        MalformedCase{"ScaleWord", "BTHW_SIM_TIME_SCALE", "fast", kScaleReason},
        MalformedCase{"ScaleNotANumber", "BTHW_SIM_TIME_SCALE", "nan", kScaleReason},
        MalformedCase{"ScaleTrailingText", "BTHW_SIM_TIME_SCALE", "0.5x", kScaleReason},
        MalformedCase{"ScaleTooLarge", "BTHW_SIM_TIME_SCALE", "1000.5", kScaleReason},
        // Small enough to overflow the simulated clock.
        MalformedCase{"ScaleTooSmall", "BTHW_SIM_TIME_SCALE", "0.00009", kScaleReason},
        // One syntax for every number: no exponent, hex fraction, sign or blank.
        MalformedCase{"ScaleExponent", "BTHW_SIM_TIME_SCALE", "1e-300", kScaleReason},
        MalformedCase{"ScaleHexFraction", "BTHW_SIM_TIME_SCALE", "0x1p-3", kScaleReason},
        MalformedCase{"ScaleLeadingBlank", "BTHW_SIM_TIME_SCALE", " 0.5", kScaleReason},
        MalformedCase{"ScaleTrailingBlank", "BTHW_SIM_TIME_SCALE", "0.5 ", kScaleReason},
        MalformedCase{"ScalePlus", "BTHW_SIM_TIME_SCALE", "+0.5", kScaleReason},
        MalformedCase{"ScaleTwoPoints", "BTHW_SIM_TIME_SCALE", "0.5.1", kScaleReason},
        MalformedCase{"ScalePointAlone", "BTHW_SIM_TIME_SCALE", ".", kScaleReason},
        MalformedCase{"TimeoutLeadingBlank", "BTHW_TRANSPORT_TIMEOUT_MS", " 100", kTimeoutReason},
        MalformedCase{"TimeoutPlus", "BTHW_TRANSPORT_TIMEOUT_MS", "+100", kTimeoutReason},
        MalformedCase{"TimeoutFraction", "BTHW_TRANSPORT_TIMEOUT_MS", "100.5", kTimeoutReason},
        MalformedCase{"TimeoutHexTooLong", "BTHW_TRANSPORT_TIMEOUT_MS", "0x36EE81", kTimeoutReason},
        MalformedCase{"TcpPortHexTooLarge", "BTHW_TRANSPORT", "tcp:localhost:0x10000", kTcpReason},
        MalformedCase{"LossAboveOne", "BTHW_SIM_LE_LOSS", "17=1.5", kLossReason},
        MalformedCase{"LossChannelAbove39", "BTHW_SIM_LE_LOSS", "40=0.5", kLossReason},
        MalformedCase{"LossRangeBackwards", "BTHW_SIM_LE_LOSS", "20-10=0.5", kLossReason},
        MalformedCase{"LossWithoutFraction", "BTHW_SIM_LE_LOSS", "17", kLossReason},
        MalformedCase{"LossExponent", "BTHW_SIM_LE_LOSS", "17=4e-1", kLossReason},
        MalformedCase{"LossTrailingComma", "BTHW_SIM_LE_LOSS", "17=0.5,", kLossReason}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Shows separate state by starting a test on one controller and ending it on the other, then fills
// the table to find its size and checks that a freed place is handed out again.
TEST(Descriptors, EachOpenIsItsOwnControllerUntilTheTableIsFull) {
  Env env("sim");
  std::vector<std::unique_ptr<Open>> opens;
  opens.push_back(std::make_unique<Open>());
  opens.push_back(std::make_unique<Open>());
  const std::int32_t first = opens[0]->fd(), second = opens[1]->fd();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_NE(first, second);
  // An LE receiver test started on the first is not running on the second.
  ASSERT_EQ(send(first, {0x01, 0x1d, 0x20, 0x01, 0x13}).value, 5);
  // Command Complete for opcode 0x201d, sent low byte first, with status 0 at the end: the
  // receiver test is running on the first controller.
  EXPECT_EQ(receive(first, 7).bytes, (Bytes{0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x00}));
  ASSERT_EQ(send(second, {0x01, 0x1f, 0x20, 0x00}).value, 4);
  // Status 0x0c, command disallowed, with a packet count of zero: the second controller has no
  // test to end. If the two shared state, the status would be 0.
  EXPECT_EQ(receive(second, 9).bytes,
            (Bytes{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x0c, 0x00, 0x00}));

  while (opens.back()->fd() >= 0) opens.push_back(std::make_unique<Open>());
  // The loop stops only after storing the Open that failed, so the vector holds one more than the
  // table can.
  EXPECT_EQ(opens.size(), 17U);  // sixteen open, the next refused
  // Drops the refused Open, leaving sixteen that hold a descriptor.
  opens.pop_back();
  // A restored descriptor is free again.
  opens[3]->restore();
  Open again;
  // The other fifteen are still open, so the place just restored is the only free one and the
  // number can be predicted exactly.
  EXPECT_EQ(again.fd(), opens[3]->restored());
}

// -1 is what a failed bt_init returns, so passing that result on must give an error. 16 equals the
// size of the table, and 1000 is far beyond it.
TEST(Descriptors, UnknownOnesFailWithEbadf) {
  std::uint8_t byte = 0x01;
  for (const std::int32_t fd : {-1, 16, 1000}) {
    errno = 0;
    EXPECT_EQ(bt_send_data(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    // Cleared again, or the EBADF left by the send would satisfy the check on the receive.
    errno = 0;
    EXPECT_EQ(bt_receive_data(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    bt_restore(fd);  // harmless
  }
}

// The accepted side of the limits that MalformedSetting probes from outside: a hexadecimal port
// and timeout (0x3E8 is 1000), then the scale 0.0001, where 0.00009 is refused.
TEST(Settings, IntegersInHexAndTheSmallestTimeScaleAreAccepted) {
  peer::Server server = peer::Server::tcp_loopback();
  const std::string& decimal = server.transport();
  // The last colon, since the setting has another one after tcp. A port of 4000 would be rewritten
  // as 0xfa0.
  const std::size_t colon = decimal.rfind(':');
  char hex_port[16];
  std::snprintf(hex_port, sizeof hex_port, "0x%x", std::stoi(decimal.substr(colon + 1)));
  Env env(decimal.substr(0, colon + 1) + hex_port, "0x3E8");
  Open open;
  ASSERT_GE(open.fd(), 0);
  // A connection arriving at the server proves that the hexadecimal port was read as the same
  // number, not merely accepted.
  const int controller = server.accept_one();
  ASSERT_GE(controller, 0);
  ::close(controller);

  Env sim("sim");
  ScopedEnv scale("BTHW_SIM_TIME_SCALE", "0.0001");
  Open fast;
  ASSERT_GE(fast.fd(), 0);
  // A full exchange, because the open alone would not show that the simulated controller still
  // answers at the fastest clock.
  ASSERT_EQ(send(fast.fd(), kReset).value, 4);
  EXPECT_EQ(receive(fast.fd(), 7).bytes, kResetComplete);
}

// The packet count reveals how far the simulated clock ran. The true length of the test is
// unknown, so it is enclosed between two measured spans: the inner one lies within it, the outer
// one around it. A sleep that overruns on a busy machine lengthens both and does not upset the
// check.
TEST(SimTransport, ClockRunsAtTheTimeScale) {
  Env env("sim");
  ScopedEnv scale("BTHW_SIM_TIME_SCALE", "0.01");
  Open open;
  ASSERT_GE(open.fd(), 0);
  const auto outer_start = Clock::now();
  ASSERT_EQ(send(open.fd(), {0x01, 0x1d, 0x20, 0x01, 0x13}).value, 5);
  const auto inner_start = Clock::now();
  ASSERT_EQ(receive(open.fd(), 7).value, 7);
  // At 6.25 microseconds a packet, 20 ms give about 3200. The count has sixteen bits, which would
  // be exhausted after roughly 410 ms, so the sleep has to stay short.
  std::this_thread::sleep_for(20ms);  // 2 simulated seconds
  const auto inner_end = Clock::now();
  ASSERT_EQ(send(open.fd(), {0x01, 0x1f, 0x20, 0x00}).value, 4);
  const auto outer_end = Clock::now();
  const Result end = receive(open.fd(), 9);
  ASSERT_EQ(end.value, 9);
  ASSERT_EQ(end.bytes[6], 0x00);
  // One packet per 625 simulated microseconds, 6.25 real ones.
  const auto count = end.bytes[7] | (end.bytes[8] << 8);
  const auto packets = [](Clock::duration real) {
    return std::chrono::duration<double, std::micro>(real).count() / 6.25;
  };
  EXPECT_GE(count, static_cast<int>(packets(inner_end - inner_start)));
  // The cast drops the fraction, and the extra one allows for it and for a packet at the very
  // start: 20.01 ms is 3201.6 packets, so 3202 still passes.
  EXPECT_LE(count, static_cast<int>(packets(outer_end - outer_start)) + 1);
}

TEST(SimTransport, ReadWaitIsSimulatedTime) {
  // An hour of simulated time, 360 ms of real time: without the scale the read would outlast
  // the test.
  Env env("sim:silent", "3600000");
  // Must be set before the Open, since the scale is read when the controller is opened.
  ScopedEnv scale("BTHW_SIM_TIME_SCALE", "0.0001");
  Open open;
  ASSERT_GE(open.fd(), 0);
  // The silent scenario delivers no byte, so the read has to end by its own timeout. No elapsed
  // time is measured; that the test finishes promptly is what shows the wait was scaled.
  EXPECT_EQ(receive(open.fd(), 1).error, ETIMEDOUT);
}

}  // namespace
