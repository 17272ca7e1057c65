// The test library against BlueZ's virtual controller (btvirt -s), a controller of another
// maker over H4 on a unix socket: reset succeeds, and the vendor and LE test commands that it
// does not know fail their operations while the link stays usable. Skipped where no btvirt
// serves the socket. Every connection is a fresh controller, so tests may run in parallel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bluetooth_hw_test.h"
#include "foreign_cases.h"
#include "log_capture.h"
#include "session.h"

namespace {

// The server's socket; BTHW_BTVIRT_SOCKET names another.
std::string server_socket() {
  const char* path = std::getenv("BTHW_BTVIRT_SOCKET");
  return path != nullptr && *path != '\0' ? path : "/tmp/bt-server-bredr";
}

bool serving(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

class Btvirt : public session::Session {
 protected:
  Btvirt() : Session("unix:" + server_socket()) {}
  void SetUp() override {
    if (!serving(server_socket())) {
      GTEST_SKIP() << "btvirt is not serving " << server_socket()
                   << ": install bluez-test-tools and run scripts/btvirt.sh start";
    }
    Session::SetUp();
  }
  void TearDown() override {
    if (!IsSkipped()) Session::TearDown();
  }
};

TEST_F(Btvirt, ResetSucceeds) {
  EXPECT_EQ(HW_TEST_BT_reset(), 1);
  EXPECT_EQ(session::read_bytes("HW_TEST_BT_reset"),
            (std::vector<std::string>{"04", "0e", "04", "01", "03", "0c", "00"}));
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{});
}

class BtvirtForeign : public Btvirt, public ::testing::WithParamInterface<foreign::Case> {};

TEST_P(BtvirtForeign, UnknownVendorAndLeCommandsFailTheOperationAndLeaveTheLinkUsable) {
  foreign::check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Btvirt, BtvirtForeign, ::testing::ValuesIn(foreign::cases()),
                         foreign::case_name);

}  // namespace
