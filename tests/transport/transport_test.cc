// The host transport's entry points, called directly as the test library calls them: exact
// reads in arrival order, whole writes, one wait for a whole read, a restore that ends a blocked
// read, failures with errno on every backend, the settings' error text, and the btsnoop file,
// which is only ever a new file. The HCI user channel is reached over a packet socket pair
// (hci_seam.h), one packet per read and per write as the kernel's socket has it.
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
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "hci_seam.h"
#include "peer.h"

extern "C" {
std::int32_t bt_init(void);
void bt_restore(std::int32_t fd);
std::int32_t bt_send_data(std::int32_t fd, const std::uint8_t* data, std::uint32_t length);
std::int32_t bt_receive_data(std::int32_t fd, std::uint8_t* buffer, std::uint32_t length);
}

namespace {

using peer::Bytes;
using peer::ScopedEnv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Bytes kReset = {0x01, 0x03, 0x0c, 0x00};
const Bytes kResetComplete = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};

struct Result {
  std::int32_t value;
  int error;  // errno after the call, when value is negative
  Bytes bytes;
};

Result receive(std::int32_t fd, std::size_t count) {
  Bytes bytes(count);
  errno = 0;
  const std::int32_t value = bt_receive_data(fd, bytes.data(), static_cast<std::uint32_t>(count));
  return {value, value < 0 ? errno : 0, bytes};
}

Result send(std::int32_t fd, const Bytes& bytes) {
  errno = 0;
  const std::int32_t value =
      bt_send_data(fd, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return {value, value < 0 ? errno : 0, {}};
}

// The environment of one open, restored afterwards.
class Env {
 public:
  explicit Env(const std::string& transport, const std::string& timeout_ms = "1000")
      : transport_("BTHW_TRANSPORT", transport),
        timeout_("BTHW_TRANSPORT_TIMEOUT_MS", timeout_ms),
        scale_("BTHW_SIM_TIME_SCALE", std::nullopt),
        capture_("BTHW_BTSNOOP", std::nullopt) {}

 private:
  ScopedEnv transport_, timeout_, scale_, capture_;
};

// An open descriptor, restored at the end of the scope.
class Open {
 public:
  Open() : fd_(bt_init()) {}
  ~Open() {
    if (fd_ >= 0) bt_restore(fd_);
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  std::int32_t fd() const { return fd_; }
  void restore() {
    bt_restore(fd_);
    restored_ = fd_;
    fd_ = -1;
  }
  std::int32_t restored() const { return restored_; }

 private:
  std::int32_t fd_;
  std::int32_t restored_ = -1;
};

// A receive on another thread, started once the test has the peer ready.
class BackgroundRead {
 public:
  BackgroundRead(std::int32_t fd, std::size_t count)
      : thread_([this, fd, count] {
          tid_.store(peer::thread_id());
          result_ = receive(fd, count);
        }) {}
  ~BackgroundRead() {
    if (thread_.joinable()) thread_.join();
  }
  bool blocked() {
    while (tid_.load() == 0) std::this_thread::yield();
    return peer::wait_until_blocked(tid_.load());
  }
  pthread_t handle() { return thread_.native_handle(); }
  Result result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  Result result_{};
  std::thread thread_;
};

class BackendTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Opens the backend of the parameter; peer() is the controller's end, -1 for the sim.
  void open_backend(const std::string& timeout_ms) {
    const std::string kind = GetParam();
    if (kind == "sim") {
      env_ = std::make_unique<Env>("sim:silent", timeout_ms);
      open_ = std::make_unique<Open>();
    } else if (kind == "unix" || kind == "tcp") {
      server_ = std::make_unique<peer::Server>(kind == "unix"
                                                   ? peer::Server::unix_at(dir_.path("controller"))
                                                   : peer::Server::tcp_loopback());
      env_ = std::make_unique<Env>(server_->transport(), timeout_ms);
      open_ = std::make_unique<Open>();
      peer_ = server_->accept_one();
    } else if (kind == "hci") {
      pairs_ = std::make_unique<hci_seam::PacketPairs>();
      env_ = std::make_unique<Env>("hci:0", timeout_ms);
      open_ = std::make_unique<Open>();
      peer_ = pairs_->far_end();
    } else {
      pty_ = std::make_unique<peer::Pty>();
      env_ = std::make_unique<Env>("serial:" + pty_->device(), timeout_ms);
      open_ = std::make_unique<Open>();
      peer_ = pty_->master();
    }
    ASSERT_GE(open_->fd(), 0);
    if (kind != "sim") {
      ASSERT_GE(peer_, 0);
    }
  }
  // The peer hangs up.
  void hang_up() {
    if (pty_) {
      pty_->close_master();
    } else {
      ::close(peer_);
    }
    peer_ = -1;
  }
  void TearDown() override {
    open_.reset();
    if (peer_ >= 0 && !pty_) ::close(peer_);
  }

  peer::TempDir dir_;
  std::unique_ptr<hci_seam::PacketPairs> pairs_;
  std::unique_ptr<peer::Server> server_;
  std::unique_ptr<peer::Pty> pty_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<Open> open_;
  int peer_ = -1;
};

std::string backend_name(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

class StreamBackend : public BackendTest {};

TEST_P(StreamBackend, CountOfZeroReturnsAtOnce) {
  // An hour's timeout: a read of zero bytes that waited would not return in the test's time.
  ASSERT_NO_FATAL_FAILURE(open_backend("3600000"));
  std::uint8_t unused = 0;
  EXPECT_EQ(bt_receive_data(open_->fd(), &unused, 0), 0);
  EXPECT_EQ(bt_send_data(open_->fd(), &unused, 0), 0);
}

TEST_P(StreamBackend, SilentControllerTimesOutAndDropsWhatThatReadTook) {
  ASSERT_NO_FATAL_FAILURE(open_backend("100"));
  const std::int32_t fd = open_->fd();
  if (peer_ >= 0) peer::write_all(peer_, {0x04, 0x0e});
  const auto start = Clock::now();
  const Result silent = receive(fd, 4);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(silent.value, -1);
  EXPECT_EQ(silent.error, ETIMEDOUT);
  if (peer_ < 0) return;
  // The two bytes went with the failed read; the link goes on with what comes next.
  peer::write_all(peer_, kResetComplete);
  EXPECT_EQ(receive(fd, 7).bytes, kResetComplete);
}

TEST_P(StreamBackend, RestoreEndsABlockedReadAtOnce) {
  // An hour's timeout: only the restore can end the read within the test's time.
  ASSERT_NO_FATAL_FAILURE(open_backend("3600000"));
  BackgroundRead read(open_->fd(), 1);
  ASSERT_TRUE(read.blocked());
  open_->restore();
  const Result ended = read.result();
  EXPECT_EQ(ended.value, -1);
  EXPECT_EQ(ended.error, EBADF);
  // The descriptor is gone for every entry point.
  EXPECT_EQ(receive(open_->restored(), 1).error, EBADF);
  EXPECT_EQ(send(open_->restored(), kReset).error, EBADF);
}

INSTANTIATE_TEST_SUITE_P(Transport, StreamBackend,
                         ::testing::Values("sim", "unix", "tcp", "serial", "hci"), backend_name);

class PeerBackend : public BackendTest {};

TEST_P(PeerBackend, DeliversExactCountsInArrivalOrderAndWritesWholePackets) {
  ASSERT_NO_FATAL_FAILURE(open_backend("5000"));
  const std::int32_t fd = open_->fd();
  ASSERT_EQ(send(fd, kReset).value, 4);
  EXPECT_EQ(peer::read_exactly(peer_, 4), kReset);

  peer::write_all(peer_, {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00, 0x04, 0x0f});
  // Pieces of any size, in order; the rest of the stream stays for later reads.
  EXPECT_EQ(receive(fd, 1).bytes, Bytes{0x04});
  EXPECT_EQ(receive(fd, 2).bytes, (Bytes{0x0e, 0x04}));
  const Result rest = receive(fd, 4);
  EXPECT_EQ(rest.value, 4);
  EXPECT_EQ(rest.bytes, (Bytes{0x01, 0x03, 0x0c, 0x00}));

  // A read that needs more than has arrived waits for the rest.
  BackgroundRead read(fd, 4);
  ASSERT_TRUE(read.blocked());
  peer::write_all(peer_, {0x04, 0x00});
  const Result joined = read.result();
  EXPECT_EQ(joined.value, 4);
  EXPECT_EQ(joined.bytes, (Bytes{0x04, 0x0f, 0x04, 0x00}));
}

TEST_P(PeerBackend, ClosedLinkFailsWithErrnoNeverAShortRead) {
  ASSERT_NO_FATAL_FAILURE(open_backend("5000"));
  const std::int32_t fd = open_->fd();
  peer::write_all(peer_, {0x04, 0x0e});
  BackgroundRead read(fd, 7);
  ASSERT_TRUE(read.blocked());
  hang_up();
  const Result closed = read.result();
  EXPECT_EQ(closed.value, -1);
  // A socket's peer is gone; a terminal whose other side closed reads as an I/O error.
  EXPECT_EQ(closed.error, std::string(GetParam()) == "serial" ? EIO : ECONNRESET);
  // And so does every later read, at once.
  EXPECT_EQ(receive(fd, 1).value, -1);
}

TEST_P(PeerBackend, ReadGoesOnAfterSignalsInterruptItsWait) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the poll inside the read sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  ASSERT_NO_FATAL_FAILURE(open_backend("5000"));
  BackgroundRead read(open_->fd(), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(read.blocked());
    pthread_kill(read.handle(), SIGUSR1);
  }
  ASSERT_TRUE(read.blocked());
  peer::write_all(peer_, {0x04, 0x01, 0x00});
  const Result done = read.result();
  EXPECT_EQ(done.value, 3);
  EXPECT_EQ(done.bytes, (Bytes{0x04, 0x01, 0x00}));
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_P(PeerBackend, DrippingControllerCannotStretchAReadPastItsWait) {
  ASSERT_NO_FATAL_FAILURE(open_backend("200"));
  // One byte every 20 ms, the 100 bytes asked for in 2 s: each byte well inside the wait, the
  // whole count far outside it.
  std::atomic<bool> stop{false};
  const int controller = peer_;
  std::thread drip([&stop, controller] {
    for (int i = 0; i < 100 && !stop.load(); ++i) {
      peer::write_all(controller, {0x5a});
      std::this_thread::sleep_for(20ms);
    }
  });
  const Result dripped = receive(open_->fd(), 100);
  stop.store(true);
  drip.join();
  EXPECT_EQ(dripped.value, -1);
  EXPECT_EQ(dripped.error, ETIMEDOUT);
}

INSTANTIATE_TEST_SUITE_P(Transport, PeerBackend, ::testing::Values("unix", "tcp", "serial", "hci"),
                         backend_name);

TEST(SocketTransport, LargeWriteIsCompletedThroughPartialWrites) {
  peer::TempDir dir;
  peer::Server server = peer::Server::unix_at(dir.path("controller"));
  Env env(server.transport());
  Open open;
  ASSERT_GE(open.fd(), 0);
  const int controller = server.accept_one();
  ASSERT_GE(controller, 0);
  // Far more than a socket buffer holds: the write goes out in pieces while the peer reads.
  Bytes big(8 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes arrived;
  std::thread reader([&] { arrived = peer::read_exactly(controller, big.size()); });
  const Result sent = send(open.fd(), big);
  reader.join();
  EXPECT_EQ(sent.value, static_cast<std::int32_t>(big.size()));
  EXPECT_TRUE(arrived == big);
  ::close(controller);
}

TEST(SocketTransport, UnreachableControllerFailsTheOpenWithErrnoAndAReason) {
  peer::TempDir dir;
  const std::string path = dir.path("nobody");
  Env env("unix:" + path);
  peer::StderrCapture stderr_text;
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stderr_text.text(), "libbluetooth_zel_pure: cannot connect to unix:" + path +
                                    ": No such file or directory\n");
}

TEST(SocketTransport, RefusedTcpConnectionFailsTheOpen) {
  std::string transport;
  {
    // A port that was just free: nothing listens on it any more.
    peer::Server closed = peer::Server::tcp_loopback();
    transport = closed.transport();
  }
  Env env(transport);
  peer::StderrCapture stderr_text;
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(stderr_text.text(),
            "libbluetooth_zel_pure: cannot connect to " + transport + ": Connection refused\n");
}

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

struct MalformedCase {
  const char* name;
  const char* variable;
  std::string value;
  std::string reason;  // the text between the value and the accepted forms
};

class MalformedSetting : public ::testing::TestWithParam<MalformedCase> {};

const std::string kAcceptedForms =
    "accepted: sim[:SCENARIO] (SCENARIO one of default, alone, foreign, silent, le-no-coded, "
    "le-long-packets; default sim:default), unix:PATH, tcp:HOST:PORT, serial:DEVICE[,BAUD][,flow] "
    "(BAUD 115200 (default) to 4000000), hci:N or hci:hciN (the kernel's controller hciN, N 0 to "
    "65534)";

TEST_P(MalformedSetting, FailsTheOpenWithEinvalAndOneLineNamingWhatIsAccepted) {
  const MalformedCase& c = GetParam();
  Env env("sim");
  ScopedEnv bad(c.variable, c.value);
  peer::StderrCapture stderr_text;
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, EINVAL);
  std::string expected =
      "libbluetooth_zel_pure: " + std::string(c.variable) + "=\"" + c.value + "\": " + c.reason;
  if (std::string(c.variable) == "BTHW_TRANSPORT") expected += "; " + kAcceptedForms;
  EXPECT_EQ(stderr_text.text(), expected + "\n");
}

const std::string kTimeoutReason = "expected milliseconds from 1 to 3600000 (default 1000)";
const std::string kScaleReason =
    "expected real seconds per simulated second, from 0.0001 to 1000 (default 1; 0.001 runs the "
    "simulated clock a thousand times faster)";
const std::string kTcpReason = "expected tcp:HOST:PORT with a port from 1 to 65535";
const std::string kHciReason = "expected hci:N or hci:hciN with N from 0 to 65534";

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
        MalformedCase{"TcpPortHexTooLarge", "BTHW_TRANSPORT", "tcp:localhost:0x10000", kTcpReason}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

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
  EXPECT_EQ(receive(first, 7).bytes, (Bytes{0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x00}));
  ASSERT_EQ(send(second, {0x01, 0x1f, 0x20, 0x00}).value, 4);
  EXPECT_EQ(receive(second, 9).bytes,
            (Bytes{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x0c, 0x00, 0x00}));

  while (opens.back()->fd() >= 0) opens.push_back(std::make_unique<Open>());
  EXPECT_EQ(opens.size(), 17U);  // sixteen open, the next refused
  opens.pop_back();
  // A restored descriptor is free again.
  opens[3]->restore();
  Open again;
  EXPECT_EQ(again.fd(), opens[3]->restored());
}

TEST(Descriptors, UnknownOnesFailWithEbadf) {
  std::uint8_t byte = 0x01;
  for (const std::int32_t fd : {-1, 16, 1000}) {
    errno = 0;
    EXPECT_EQ(bt_send_data(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(bt_receive_data(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    bt_restore(fd);  // harmless
  }
}

TEST(Settings, IntegersInHexAndTheSmallestTimeScaleAreAccepted) {
  peer::Server server = peer::Server::tcp_loopback();
  const std::string& decimal = server.transport();
  const std::size_t colon = decimal.rfind(':');
  char hex_port[16];
  std::snprintf(hex_port, sizeof hex_port, "0x%x", std::stoi(decimal.substr(colon + 1)));
  Env env(decimal.substr(0, colon + 1) + hex_port, "0x3E8");
  Open open;
  ASSERT_GE(open.fd(), 0);
  const int controller = server.accept_one();
  ASSERT_GE(controller, 0);
  ::close(controller);

  Env sim("sim");
  ScopedEnv scale("BTHW_SIM_TIME_SCALE", "0.0001");
  Open fast;
  ASSERT_GE(fast.fd(), 0);
  ASSERT_EQ(send(fast.fd(), kReset).value, 4);
  EXPECT_EQ(receive(fast.fd(), 7).bytes, kResetComplete);
}

TEST(SimTransport, ClockRunsAtTheTimeScale) {
  Env env("sim");
  ScopedEnv scale("BTHW_SIM_TIME_SCALE", "0.01");
  Open open;
  ASSERT_GE(open.fd(), 0);
  const auto outer_start = Clock::now();
  ASSERT_EQ(send(open.fd(), {0x01, 0x1d, 0x20, 0x01, 0x13}).value, 5);
  const auto inner_start = Clock::now();
  ASSERT_EQ(receive(open.fd(), 7).value, 7);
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
  EXPECT_LE(count, static_cast<int>(packets(outer_end - outer_start)) + 1);
}

TEST(SimTransport, ReadWaitIsSimulatedTime) {
  // An hour of simulated time, 360 ms of real time: without the scale the read would outlast
  // the test.
  Env env("sim:silent", "3600000");
  ScopedEnv scale("BTHW_SIM_TIME_SCALE", "0.0001");
  Open open;
  ASSERT_GE(open.fd(), 0);
  EXPECT_EQ(receive(open.fd(), 1).error, ETIMEDOUT);
}

// btsnoop fields are big-endian.
std::uint64_t be(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Capture, RecordsEachPacketWithDirectionKindAndTime) {
  peer::TempDir dir;
  const std::string path = dir.path("session.btsnoop");
  Env env("sim");
  ScopedEnv capture("BTHW_BTSNOOP", path);
  const auto before = std::chrono::system_clock::now();
  {
    Open open;
    ASSERT_GE(open.fd(), 0);
    ASSERT_EQ(send(open.fd(), kReset).value, 4);
    // Read in pieces: still one record for the event.
    EXPECT_EQ(receive(open.fd(), 3).value, 3);
    EXPECT_EQ(receive(open.fd(), 4).value, 4);
  }
  const auto after = std::chrono::system_clock::now();
  const Bytes file = file_bytes(path);

  const Bytes header = {'b',  't',  's',  'n',  'o', 'o', 'p', 0x00,  // identification
                        0x00, 0x00, 0x00, 0x01,                       // version 1
                        0x00, 0x00, 0x03, 0xea};                      // datalink 1002, H4
  ASSERT_EQ(file.size(), 16U + (24 + 4) + (24 + 7));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), header);

  struct Expected {
    std::uint32_t flags;
    Bytes packet;
  };
  // Flags: bit 0 from the controller, bit 1 command or event.
  const Expected records[] = {{0x02, kReset}, {0x03, kResetComplete}};
  // Microseconds from year 0 to the Unix epoch.
  constexpr std::uint64_t kEpoch = 0x00dcddb30f2f8000;
  const auto micros = [](std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
  };
  std::size_t at = 16;
  for (const Expected& record : records) {
    EXPECT_EQ(be(file, at, 4), record.packet.size());      // original length
    EXPECT_EQ(be(file, at + 4, 4), record.packet.size());  // included length
    EXPECT_EQ(be(file, at + 8, 4), record.flags);
    EXPECT_EQ(be(file, at + 12, 4), 0U);  // drops
    const std::uint64_t stamp = be(file, at + 16, 8);
    EXPECT_GE(stamp, micros(before) + kEpoch);
    EXPECT_LE(stamp, micros(after) + kEpoch);
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(at) + 24,
                    file.begin() + static_cast<long>(at + 24 + record.packet.size())),
              record.packet);
    at += 24 + record.packet.size();
  }
}

// A path that names anything already is refused at once: never followed, never truncated,
// never appended to, never waited on; and so is one the capture cannot be created at.
struct RefusedCase {
  const char* name;
  std::function<void(const std::string& path, const std::string& elsewhere)> make;
  int error;
  std::string why;
  const char* file = "session.btsnoop";
};

class CaptureRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CaptureRefuses, WhatExistsAtThePathAndLeavesItAsItWas) {
  peer::TempDir dir;
  const std::string path = dir.path(GetParam().file);
  const std::string elsewhere = dir.path("elsewhere");
  GetParam().make(path, elsewhere);
  const bool elsewhere_was = ::access(elsewhere.c_str(), F_OK) == 0;
  Env env("sim");
  ScopedEnv capture("BTHW_BTSNOOP", path);
  peer::StderrCapture stderr_text;
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_EQ(stderr_text.text(), "libbluetooth_zel_pure: cannot write the capture " + path + ": " +
                                    GetParam().why + "\n");
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    EXPECT_EQ(file_bytes(path), (Bytes{'k', 'e', 'e', 'p'}));
  }
  // A link's target is neither created nor written.
  EXPECT_EQ(::access(elsewhere.c_str(), F_OK) == 0, elsewhere_was);
  if (elsewhere_was) {
    EXPECT_EQ(file_bytes(elsewhere), (Bytes{'k', 'e', 'e', 'p'}));
  }
}

void write_keep(const std::string& path) { std::ofstream(path, std::ios::binary) << "keep"; }

INSTANTIATE_TEST_SUITE_P(
    Transport, CaptureRefuses,
    ::testing::Values(
        RefusedCase{"ExistingFile",
                    [](const std::string& path, const std::string&) { write_keep(path); }, EEXIST,
                    "the file exists; a capture never overwrites or appends, so name a new file"},
        RefusedCase{"LinkToAFile",
                    [](const std::string& path, const std::string& elsewhere) {
                      write_keep(elsewhere);
                      ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
                    },
                    EEXIST, "it is a symbolic link, which a capture never follows"},
        RefusedCase{"LinkToNothing",
                    [](const std::string& path, const std::string& elsewhere) {
                      ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
                    },
                    EEXIST, "it is a symbolic link, which a capture never follows"},
        // Opened for writing, a FIFO without a reader would block the open for ever.
        RefusedCase{"Fifo",
                    [](const std::string& path, const std::string&) {
                      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                    },
                    EEXIST, "it is not a regular file"},
        RefusedCase{"Directory",
                    [](const std::string& path, const std::string&) {
                      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                    },
                    EEXIST, "it is not a regular file"},
        RefusedCase{"MissingFolder", [](const std::string&, const std::string&) {}, ENOENT,
                    "No such file or directory", "missing/session.btsnoop"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Capture, NoFileForAControllerThatDidNotOpen) {
  peer::TempDir dir;
  const std::string path = dir.path("session.btsnoop");
  Env env("unix:" + dir.path("nobody"));
  ScopedEnv capture("BTHW_BTSNOOP", path);
  peer::StderrCapture stderr_text;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_NE(stderr_text.text().find("cannot connect to unix:"), std::string::npos);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(Capture, FailedReadDropsItsPartialPacket) {
  peer::TempDir dir;
  const std::string path = dir.path("session.btsnoop");
  peer::Server server = peer::Server::unix_at(dir.path("controller"));
  Env env(server.transport(), "100");
  ScopedEnv capture("BTHW_BTSNOOP", path);
  {
    Open open;
    ASSERT_GE(open.fd(), 0);
    const int controller = server.accept_one();
    ASSERT_GE(controller, 0);
    // The start of a Command Status that never ends: the read times out.
    peer::write_all(controller, {0x04, 0x0f});
    EXPECT_EQ(receive(open.fd(), 7).error, ETIMEDOUT);
    // Kept, those two bytes would join the next event into a Command Status of 0e 04 01 03.
    peer::write_all(controller, kResetComplete);
    EXPECT_EQ(receive(open.fd(), 7).bytes, kResetComplete);
    ::close(controller);
  }
  const Bytes file = file_bytes(path);
  ASSERT_EQ(file.size(), 16U + 24 + kResetComplete.size());
  EXPECT_EQ(Bytes(file.begin() + 16 + 24, file.end()), kResetComplete);

  const std::optional<std::string> decoded = peer::run("btmon -r '" + path + "' 2>&1");
  ASSERT_TRUE(decoded) << "btmon (Debian package bluez) could not read the capture";
  EXPECT_NE(decoded->find("> HCI Event: Command Complete (0x0e) plen 4"), std::string::npos)
      << *decoded;
  EXPECT_EQ(decoded->find("Command Status"), std::string::npos) << *decoded;
}

// The next packet the host wrote, as one read of the controller's end returns it; empty when
// none comes within 5 s.
Bytes next_packet(int fd) {
  pollfd watched = {fd, POLLIN, 0};
  if (::poll(&watched, 1, 5000) != 1) return {};
  Bytes packet(70000);
  const ssize_t count = ::recv(fd, packet.data(), packet.size(), 0);
  packet.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return packet;
}

// Whether a packet waits at the controller's end right now.
bool packet_waiting(int fd) {
  std::uint8_t byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

// hci:0 opened over a packet pair; controller() is the far end.
class HciLink : public ::testing::Test {
 protected:
  void SetUp() override {
    open_ = std::make_unique<Open>();
    ASSERT_GE(open_->fd(), 0);
    controller_ = pairs_.far_end();
    ASSERT_GE(controller_, 0);
  }
  void TearDown() override {
    open_.reset();
    if (controller_ >= 0) ::close(controller_);
  }
  std::int32_t fd() const { return open_->fd(); }
  int controller() const { return controller_; }

  peer::TempDir dir_;
  std::unique_ptr<ScopedEnv> capture_;
  hci_seam::PacketPairs pairs_;
  Env env_{"hci:0"};
  std::unique_ptr<Open> open_;
  int controller_ = -1;
};

TEST_F(HciLink, EachPacketLeavesInOneWriteHoweverTheHostPassesIt) {
  // A command in two pieces goes out once it is whole.
  ASSERT_EQ(send(fd(), {0x01, 0x03}).value, 2);
  EXPECT_FALSE(packet_waiting(controller()));
  ASSERT_EQ(send(fd(), {0x0c, 0x00}).value, 2);
  EXPECT_EQ(next_packet(controller()), kReset);

  // Two commands in one call are two packets; an ACL packet's length is two bytes wide.
  const Bytes le_receiver_test = {0x01, 0x1d, 0x20, 0x01, 0x13};
  const Bytes le_test_end = {0x01, 0x1f, 0x20, 0x00};
  const Bytes acl = {0x02, 0x02, 0x20, 0x03, 0x00, 0xaa, 0xbb, 0xcc};
  Bytes all = le_receiver_test;
  all.insert(all.end(), le_test_end.begin(), le_test_end.end());
  all.insert(all.end(), acl.begin(), acl.end());
  ASSERT_EQ(send(fd(), all).value, static_cast<std::int32_t>(all.size()));
  EXPECT_EQ(next_packet(controller()), le_receiver_test);
  EXPECT_EQ(next_packet(controller()), le_test_end);
  EXPECT_EQ(next_packet(controller()), acl);

  // A byte that starts no packet is refused; the link goes on.
  EXPECT_EQ(send(fd(), {0x07, 0x03, 0x0c, 0x00}).error, EINVAL);
  EXPECT_FALSE(packet_waiting(controller()));
  ASSERT_EQ(send(fd(), kReset).value, 4);
  EXPECT_EQ(next_packet(controller()), kReset);
}

TEST_F(HciLink, FailedPacketWriteFailsTheSend) {
  ::close(controller_);
  controller_ = -1;
  // No SIGPIPE: the send fails with errno.
  EXPECT_EQ(send(fd(), kReset).error, EPIPE);
}

TEST_F(HciLink, RestoreClosesTheSocketAndSoHandsTheControllerBack) {
  open_->restore();
  EXPECT_TRUE(packet_waiting(controller()));  // the end of the stream is readable
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(controller(), &byte, 1, MSG_DONTWAIT), 0);
}

class HciCapture : public HciLink {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<ScopedEnv>("BTHW_BTSNOOP", dir_.path("hci.btsnoop"));
    HciLink::SetUp();
  }
};

TEST_F(HciCapture, RecordsEveryPacketAsItCrossesTheSocket) {
  const Bytes status = {0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04};
  const Bytes complete = {0x04, 0x01, 0x01, 0x00};
  ASSERT_EQ(send(fd(), kReset).value, 4);
  ASSERT_EQ(next_packet(controller()), kReset);
  for (const Bytes& packet : {kResetComplete, status, complete}) {
    ASSERT_EQ(::send(controller(), packet.data(), packet.size(), 0),
              static_cast<ssize_t>(packet.size()));
  }
  // Reads that cut across the packets deliver the stream in order.
  EXPECT_EQ(receive(fd(), 3).bytes, (Bytes{0x04, 0x0e, 0x04}));
  EXPECT_EQ(receive(fd(), 12).bytes,
            (Bytes{0x01, 0x03, 0x0c, 0x00, 0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04, 0x04}));
  EXPECT_EQ(receive(fd(), 3).bytes, (Bytes{0x01, 0x01, 0x00}));
  open_->restore();

  const Bytes file = file_bytes(dir_.path("hci.btsnoop"));
  struct Expected {
    std::uint32_t flags;
    Bytes packet;
  };
  const Expected records[] = {
      {0x02, kReset}, {0x03, kResetComplete}, {0x03, status}, {0x03, complete}};
  std::size_t at = 16;
  for (const Expected& record : records) {
    ASSERT_GE(file.size(), at + 24 + record.packet.size());
    EXPECT_EQ(be(file, at, 4), record.packet.size());
    EXPECT_EQ(be(file, at + 8, 4), record.flags);
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(at) + 24,
                    file.begin() + static_cast<long>(at + 24 + record.packet.size())),
              record.packet);
    at += 24 + record.packet.size();
  }
  EXPECT_EQ(file.size(), at);
}

TEST(HciSettings, ControllerNumberReachesTheOpener) {
  hci_seam::PacketPairs pairs;
  for (const auto& [transport, device] :
       {std::pair<const char*, std::uint16_t>{"hci:0", 0}, {"hci:hci3", 3}, {"hci:65534", 65534}}) {
    Env env(transport);
    Open open;
    EXPECT_GE(open.fd(), 0) << transport;
    EXPECT_EQ(pairs.device(), device) << transport;
  }
}

struct OpenFailure {
  const char* name;
  int error;
  const char* transport;
  std::string reason;  // PROGRAM stands for this executable's path
};

class HciOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

std::string this_program() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "PROGRAM";
}

TEST_P(HciOpenFailure, NamesTheFixAndKeepsTheErrno) {
  const OpenFailure& c = GetParam();
  peer::TempDir dir;
  // Controllers 0, 2 and 10, a connection of controller 0, and an entry of something else.
  for (const char* name : {"hci0", "hci2", "hci10", "hci0:12", "other"}) {
    ASSERT_TRUE(std::ofstream(dir.path(name)).good());
  }
  hci_seam::PacketPairs pairs;
  pairs.list_controllers_from(
      std::string(c.name) == "NoControllerOnAHostWithNone" ? dir.path("absent") : dir.path(""));
  pairs.fail_next(c.error);
  Env env(c.transport);
  peer::StderrCapture stderr_text;
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, c.error);
  std::string reason = c.reason;
  if (const std::size_t at = reason.find("PROGRAM"); at != std::string::npos) {
    reason.replace(at, 7, this_program());
  }
  EXPECT_EQ(stderr_text.text(), "libbluetooth_zel_pure: " + reason + "\n");
}

const std::string kNoBluetoothSockets =
    "cannot open hci0: this kernel has no Bluetooth sockets (AF_BLUETOOTH): load its bluetooth "
    "module (`modprobe bluetooth`) or use a kernel built with Bluetooth; a container uses its "
    "host's kernel";

INSTANTIATE_TEST_SUITE_P(
    Transport, HciOpenFailure,
    ::testing::Values(
        OpenFailure{"UpInTheSystem", EBUSY, "hci:1",
                    "hci1 is in use by the system: `btmgmt --index 1 power off` (and keep "
                    "bluetoothd from powering it back)"},
        OpenFailure{"TakenByAnotherProgram", EUSERS, "hci:0",
                    "hci0 is already open on its user channel by another program"},
        OpenFailure{"NotPermitted", EPERM, "hci:hci0",
                    "no permission to open hci0: the HCI user channel needs CAP_NET_ADMIN: run "
                    "as root or grant the capability to the tool (`setcap cap_net_admin+ep "
                    "PROGRAM`, its libraries then in the system's library path)"},
        OpenFailure{"AccessDenied", EACCES, "hci:0",
                    "no permission to open hci0: the HCI user channel needs CAP_NET_ADMIN: run "
                    "as root or grant the capability to the tool (`setcap cap_net_admin+ep "
                    "PROGRAM`, its libraries then in the system's library path)"},
        OpenFailure{"NoSuchController", ENODEV, "hci:5",
                    "no controller hci5; this host has hci0, hci2, hci10"},
        OpenFailure{"NoControllerOnAHostWithNone", ENODEV, "hci:5",
                    "no controller hci5: this host has none (is the dongle plugged in, its "
                    "driver loaded?)"},
        OpenFailure{"KernelWithoutBluetooth", EAFNOSUPPORT, "hci:0", kNoBluetoothSockets},
        OpenFailure{"BlockedByRfkill", ERFKILL, "hci:0",
                    "hci0 is blocked by rfkill: `rfkill unblock bluetooth`"},
        OpenFailure{"OtherError", EIO, "hci:7",
                    "cannot open hci7 on its user channel: Input/output error"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HciKernel, OpenOnThisKernelFailsWithItsReason) {
  const int probe = ::socket(31, SOCK_RAW | SOCK_CLOEXEC, 1);
  const int probe_error = errno;
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this kernel has Bluetooth sockets; the open would reach its controllers";
  }
  ASSERT_EQ(probe_error, EAFNOSUPPORT);
  Env env("hci:0");
  peer::StderrCapture stderr_text;
  errno = 0;
  EXPECT_EQ(bt_init(), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(stderr_text.text(), "libbluetooth_zel_pure: " + kNoBluetoothSockets + "\n");
}

}  // namespace
