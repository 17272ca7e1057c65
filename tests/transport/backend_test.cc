// Every stream backend of the host transport (the simulated controller, unix and TCP sockets, a
// serial line, the HCI user channel): exact reads in arrival order, whole writes, one wait for a
// whole read, a restore that ends a blocked read, failures with errno.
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

}  // namespace
