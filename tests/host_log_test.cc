// The host log stand-in: one logcat-style line per message on stderr, every priority shown
// unless a threshold says otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...);
extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

// Runs the body with stderr going into a pipe, and returns what was written.
template <typename Body>
std::string captured_stderr(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  return out;
}

TEST(HostLog, WritesOneLogcatLinePerMessageWithoutADoubledNewline) {
  const std::string out = captured_stderr([] {
    __android_log_print(3, "BT_HW_TEST ", "%s: %02x\n", "HW_TEST_BT_reset", 0x0c);
    __android_log_print(5, "BT_HW_TEST ", "%s #%d", "HW_TEST_BT_reset", 42);
  });
  const std::regex line(
      R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +(\d+) +(\d+) ([DW]) BT_HW_TEST : (.*)\n)");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(out, first, line)) << out;
  EXPECT_EQ(first.position(0), 0);
  EXPECT_EQ(first[1].str(), std::to_string(getpid()));
  EXPECT_EQ(first[3].str(), "D");
  EXPECT_EQ(first[4].str(), "HW_TEST_BT_reset: 0c");
  const std::string rest = first.suffix();
  std::smatch second;
  ASSERT_TRUE(std::regex_match(rest, second, line)) << rest;
  EXPECT_EQ(second[3].str(), "W");
  EXPECT_EQ(second[4].str(), "HW_TEST_BT_reset #42");
}

TEST(HostLog, MinimumPriorityHidesLowerMessages) {
  if (std::getenv("BTHW_LOG_LEVEL") != nullptr) GTEST_SKIP() << "threshold set by environment";
  const std::string out = captured_stderr([] {
    __android_log_print(2, "T", "verbose");
    const int previous = __android_log_set_minimum_priority(6);
    EXPECT_EQ(previous, 2);
    __android_log_print(5, "T", "warn");
    __android_log_print(6, "T", "error");
    __android_log_set_minimum_priority(2);
  });
  EXPECT_NE(out.find("V T: verbose"), std::string::npos) << out;
  EXPECT_EQ(out.find("warn"), std::string::npos) << out;
  EXPECT_NE(out.find("E T: error"), std::string::npos) << out;
}

// Run with BTHW_LOG_LEVEL=W.
TEST(HostLogEnv, ThresholdFromTheEnvironment) {
  const char* level = std::getenv("BTHW_LOG_LEVEL");
  if (level == nullptr) GTEST_SKIP() << "needs BTHW_LOG_LEVEL=W";
  const std::string out = captured_stderr([] {
    __android_log_print(3, "T", "debug");
    __android_log_print(5, "T", "warn");
  });
  EXPECT_EQ(out.find("debug"), std::string::npos) << out;
  EXPECT_NE(out.find("W T: warn"), std::string::npos) << out;
}

}  // namespace
