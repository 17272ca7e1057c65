// The serial backend: the line put in raw 8N1 at the rate asked, flow control on request, and
// the failures of a device that is no terminal or is absent.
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

struct SerialCase {
  const char* name;
  std::string options;
  speed_t speed;
  bool flow;
};

class SerialSettings : public ::testing::TestWithParam<SerialCase> {};

// Whether this terminal keeps the rate at all (a user-mode emulator may not pass the higher
// ones through to the host); the terminal's settings are put back as they were.
bool terminal_keeps_rate(int fd, speed_t speed) {
  termios original{};
  if (tcgetattr(fd, &original) != 0) return false;
  termios mode = original;
  cfsetispeed(&mode, speed);
  cfsetospeed(&mode, speed);
  termios applied{};
  const bool kept = tcsetattr(fd, TCSANOW, &mode) == 0 && tcgetattr(fd, &applied) == 0 &&
                    cfgetospeed(&applied) == speed;
  tcsetattr(fd, TCSANOW, &original);
  return kept;
}

TEST_P(SerialSettings, PutTheLineInRawEightNOneAtTheRate) {
  peer::Pty pty;
  if (!terminal_keeps_rate(pty.terminal(), GetParam().speed)) {
    GTEST_SKIP() << "this pseudo-terminal does not keep the rate" << GetParam().options;
  }
  Env env("serial:" + pty.device() + GetParam().options);
  Open open;
  ASSERT_GE(open.fd(), 0);
  termios mode{};
  ASSERT_EQ(tcgetattr(pty.terminal(), &mode), 0);
  EXPECT_EQ(cfgetospeed(&mode), GetParam().speed);
  EXPECT_EQ(cfgetispeed(&mode), GetParam().speed);
  EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(mode.c_cflag & (PARENB | CSTOPB), 0U);
  EXPECT_EQ((mode.c_cflag & CRTSCTS) != 0, GetParam().flow);
  EXPECT_NE(mode.c_cflag & CLOCAL, 0U);
  EXPECT_NE(mode.c_cflag & CREAD, 0U);
  // Raw: no echo, no line editing, no translation of bytes either way.
  EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0U);
  EXPECT_EQ(mode.c_iflag & (ICRNL | IXON | ISTRIP | INLCR), 0U);
  EXPECT_EQ(mode.c_oflag & OPOST, 0U);

  // Bytes a cooked line would change (CR, ^C, ^S, DEL) pass unchanged both ways.
  const Bytes touchy = {0x04, 0x0d, 0x03, 0x13, 0x7f, 0x0a, 0x11};
  peer::write_all(pty.master(), touchy);
  EXPECT_EQ(receive(open.fd(), touchy.size()).bytes, touchy);
  ASSERT_EQ(send(open.fd(), touchy).value, static_cast<std::int32_t>(touchy.size()));
  EXPECT_EQ(peer::read_exactly(pty.master(), touchy.size()), touchy);
}

INSTANTIATE_TEST_SUITE_P(Transport, SerialSettings,
                         ::testing::Values(SerialCase{"Default", "", B115200, false},
                                           SerialCase{"Rate", ",921600", B921600, false},
                                           SerialCase{"RateAndFlow", ",3000000,flow", B3000000,
                                                      true},
                                           SerialCase{"FlowAlone", ",flow", B115200, true},
                                           SerialCase{"Highest", ",4000000", B4000000, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SerialTransport, DeviceThatIsNoTerminalOrAbsentFailsTheOpen) {
  {
    Env env("serial:/dev/null");
    peer::StderrCapture stderr_text;
    errno = 0;
    EXPECT_EQ(bt_init(), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(stderr_text.text(), "libbluetooth_zel_pure: /dev/null is not a terminal\n");
  }
  peer::TempDir dir;
  Env env("serial:" + dir.path("ttyNone"));
  peer::StderrCapture stderr_text;
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stderr_text.text(), "libbluetooth_zel_pure: cannot open serial device " +
                                    dir.path("ttyNone") + ": No such file or directory\n");
}

}  // namespace
