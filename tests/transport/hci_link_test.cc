// The HCI user channel, reached over a packet socket pair (hci_seam.h) with one packet per read
// and per write as the kernel's socket has it, its capture, and the opener's failures.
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
#include "hci_seam.h"

namespace {

using namespace entry;
using namespace std::chrono_literals;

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
// EPERM and EACCES alike; PROGRAM stands for the test binary's path.
const std::string kNoPermission =
    "no permission to open hci0: the HCI user channel needs CAP_NET_ADMIN: run as root or grant "
    "the capability to the tool (`setcap cap_net_admin+ep PROGRAM`, its libraries then in the "
    "system's library path)";

INSTANTIATE_TEST_SUITE_P(
    Transport, HciOpenFailure,
    ::testing::Values(
        OpenFailure{"UpInTheSystem", EBUSY, "hci:1",
                    "hci1 is in use by the system: `btmgmt --index 1 power off` (and keep "
                    "bluetoothd from powering it back)"},
        OpenFailure{"TakenByAnotherProgram", EUSERS, "hci:0",
                    "hci0 is already open on its user channel by another program"},
        OpenFailure{"NotPermitted", EPERM, "hci:hci0", kNoPermission},
        OpenFailure{"AccessDenied", EACCES, "hci:0", kNoPermission},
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
