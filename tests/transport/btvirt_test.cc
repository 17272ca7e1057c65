// The test library against BlueZ's virtual controller (btvirt -s), a controller of another
// maker over H4 on a unix socket: reset succeeds, an inquiry finds a second controller of the
// server, and the vendor and LE test commands that it does not know fail their operations
// while the link stays usable. Skipped where no btvirt
// serves the socket. Every connection is a fresh controller, so tests may run in parallel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bluetooth_hw_test.h"
#include "btvirt_server.h"
#include "foreign_cases.h"
#include "inquiry_lines.h"
#include "log_capture.h"
#include "session.h"

namespace {

namespace inquiry_lines = testing_support::inquiry_lines;

class Btvirt : public session::Session {
 protected:
  explicit Btvirt(const std::string& timeout_ms = "200")
      : Session("unix:" + btvirt::socket_path(), timeout_ms) {}
  void SetUp() override {
    if (!btvirt::serving(btvirt::socket_path())) {
      GTEST_SKIP() << btvirt::not_serving_reason(btvirt::socket_path());
    }
    Session::SetUp();
  }
  void TearDown() override {
    if (!IsSkipped()) Session::TearDown();
  }
};

TEST_F(Btvirt, ResetSucceeds) {
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(session::read_dumps("HW_TEST_BT_reset"),
            std::vector<std::string>{"04 0e 04 01 03 0c 00"});
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});
}

class BtvirtInquiry : public Btvirt {
 protected:
  // Reads wait longer than the 6.4 s inquiry, so that the thread never reads in vain.
  BtvirtInquiry() : Btvirt("10000") {}
};

// A second controller of the server, driven over H4 by hand: its address, then inquiry scan
// and page scan on.
std::string scanning_controller_line(int fd) {
  peer::write_all(fd, {0x01, 0x09, 0x10, 0x00});  // Read_BD_ADDR
  const peer::Bytes address = peer::read_exactly(fd, 13);
  EXPECT_EQ(address.size(), 13U);
  if (address.size() != 13) return "";
  EXPECT_EQ(peer::Bytes(address.begin(), address.begin() + 7),
            (peer::Bytes{0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10, 0x00}));
  peer::write_all(fd, {0x01, 0x1a, 0x0c, 0x01, 0x03});  // Write_Scan_Enable, both scans
  EXPECT_EQ(peer::read_exactly(fd, 7), (peer::Bytes{0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00}));
  // The line names the address from its most significant byte, the last on the wire.
  char line[32];
  std::snprintf(line, sizeof line, "    %02x:%02x:%02x:%02x:%02x:%02x\n", address[12], address[11],
                address[10], address[9], address[8], address[7]);
  return line;
}

TEST_F(BtvirtInquiry, FindsASecondControllerThatScans) {
  const int other = btvirt::connect_to(btvirt::socket_path());
  ASSERT_GE(other, 0);
  const std::string expected_line = scanning_controller_line(other);
  ASSERT_FALSE(expected_line.empty());

  ASSERT_EQ(HW_TEST_BT_Inquiry(inquiry_lines::record), 1);
  ASSERT_TRUE(inquiry_lines::wait_for_last(session::kCompletionLine, std::chrono::seconds(30)));
  const std::vector<std::string> lines = inquiry_lines::all();
  // Other tests' controllers may scan too: each found device is one address line, ours among
  // them, and the completion line comes last.
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected_line), lines.end());
  EXPECT_EQ(lines.back(), "---Inquiry completed---\n");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), 22U) << lines[i];
    EXPECT_EQ(lines[i].rfind("    ", 0), 0U) << lines[i];
  }
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  ::close(other);
}

class BtvirtForeign : public Btvirt, public ::testing::WithParamInterface<foreign::Case> {};

TEST_P(BtvirtForeign, UnknownVendorAndLeCommandsFailTheOperationAndLeaveTheLinkUsable) {
  foreign::check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Btvirt, BtvirtForeign, ::testing::ValuesIn(foreign::cases()),
                         foreign::case_name);

// The check every suite asks before it uses the server: a listening socket counts, the file
// that a closed one leaves behind does not.
TEST(BtvirtServing, OnlyAListeningSocketCounts) {
  const peer::TempDir dir;
  const std::string path = dir.path("server");
  EXPECT_FALSE(btvirt::serving(path));  // no file at all

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(btvirt::serving(path));

  ::close(listener);
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);  // the stale file stays
  EXPECT_FALSE(btvirt::serving(path));
}

}  // namespace
