// The btsnoop capture: one record per packet with its direction, kind and time, only ever a new
// file, none for a controller that did not open, and no partial packet of a failed read.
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

}  // namespace
