// The host log stand-in: one logcat-style line per message on stderr, every priority shown
// unless a threshold says otherwise; buffered to anything but a terminal, with every line
// written whole, in order and before the process ends, however it ends.
#include "host_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_environment.h"
#include "logcat_line.h"
#include "scratch.h"

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
extern "C" int __android_log_write(int priority, const char* tag, const char* text);
extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs the body with stderr going into a file, and returns what was written.
template <typename Body>
std::string captured_stderr(Body body) {
  const test_files::Scratch dir("host_log");
  const int file = open(dir.path("stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  bthw_host_log_flush();
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  bthw_host_log_flush();
  body();
  bthw_host_log_flush();
  dup2(saved, STDERR_FILENO);
  close(saved);
  bthw_host_log_flush();
  lseek(file, 0, SEEK_SET);
  std::string out = read_all(file);
  close(file);
  return out;
}

const std::regex kLine(
    R"((\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) +(\d+) +(\d+) ([VDIWEF?]) (.*?): (.*))");

// The messages of tag T's lines, each line checked whole.
std::vector<std::string> messages_of(const std::string& out) {
  std::vector<std::string> messages;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    std::smatch fields;
    if (!std::regex_match(line, fields, kLine)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    if (fields[5].str() == "T") messages.push_back(fields[6].str());
  }
  return messages;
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

// The message of a line is what snprintf makes of the same format and arguments, cut at 1023
// characters; a line is cut at 4095 bytes, its line feed included.
// A line's time is the wall clock's when it was made, to the millisecond, however many lines
// come in one millisecond and across many: each line's stamp lies between the clock read just
// before it and the one just after. Over 100 ms, so that the clock's stand-in (the time stamp
// counter, once its rate is measured) is what stamps most of them.
TEST(HostLog, EachLineCarriesTheClocksMillisecond) {
  const auto stamp = [](const timespec& at) {
    tm local{};
    localtime_r(&at.tv_sec, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld", at.tv_nsec / 1000000);
    return std::string(text);
  };
  const auto begin = std::chrono::steady_clock::now();
  std::size_t lines = 0;
  std::size_t boundaries = 0;
  std::string last;
  while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(100)) {
    timespec before{};
    timespec after{};
    char line[bthw::logcat::kLineSize];
    clock_gettime(CLOCK_REALTIME, &before);
    const std::size_t length = bthw::logcat::text_line(line, 3, "T", "x", 1);
    clock_gettime(CLOCK_REALTIME, &after);
    const std::string shown(line, 18);
    ASSERT_LE(stamp(before), shown) << std::string(line, length);
    ASSERT_LE(shown, stamp(after)) << std::string(line, length);
    boundaries += !last.empty() && shown != last;
    last = shown;
    ++lines;
  }
  EXPECT_GT(boundaries, 10U) << lines << " lines";
}

TEST(HostLog, FormatsMessagesAsPrintfDoes) {
  const std::string long_text(2000, 'y');
  const char* const null_text = std::getenv("BTHW_HOST_LOG_TEST_UNSET");
  std::vector<std::string> expected;
  const std::string out = captured_stderr([&] {
#define BTHW_CASE(...)                               \
  do {                                               \
    char text[1024];                                 \
    std::snprintf(text, sizeof text, __VA_ARGS__);   \
    std::string message = text;                      \
    if (message.ends_with('\n')) message.pop_back(); \
    expected.push_back(message);                     \
    __android_log_print(3, "T", __VA_ARGS__);        \
  } while (false)
    BTHW_CASE("%s: %02x\n", "BT_Rx_Thread", 0x0cU);
    BTHW_CASE("%s: Read buffer overflow! packet len %d\n", "BT_Rx_Thread", 513);
    BTHW_CASE("%d %i %5d|%-5d|%05d|%03d|%1d", -7, INT_MAX, -42, 42, -42, 42, INT_MIN);
    BTHW_CASE("%u %x %X %08x %2x %lx %llu %zu", UINT_MAX, 0xbeefU, 0xbeefU, 0xabU, 0x1234U,
              0xfedcba987UL, ULLONG_MAX, std::size_t{12345});
    BTHW_CASE("%hhx %hhd %hu %hd %ld %lld %jd %td", 0x1ff, 200, 70000, 40000, LONG_MIN, LLONG_MIN,
              INTMAX_MIN, std::ptrdiff_t{-9});
    BTHW_CASE("%c%c|%3c|%-3c|%%|", 'a', 'b', 'c', 'd');
    BTHW_CASE("%s|%8s|%-8s|%2s|%s", "x", "right", "left", "wider", null_text);
    BTHW_CASE("%.3f %e %g %p %+d % d %#x %.2s %*d|", 3.14159, 1e-9, 0.5,
              static_cast<const void*>(&expected), 5, 5, 0xff, "abc", 4, 7);
    BTHW_CASE("%s", long_text.c_str());
    BTHW_CASE("no conversion at all");
#undef BTHW_CASE
    __android_log_write(3, "T", std::string(5000, 'z').c_str());
  });
  std::vector<std::string> messages = messages_of(out);
  ASSERT_EQ(messages.size(), expected.size() + 1) << out;
  const std::string written = messages.back();
  messages.pop_back();
  EXPECT_EQ(messages, expected);
  const std::string last_line = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(last_line.size(), 4095U);
  EXPECT_TRUE(last_line.ends_with("zz\n"));
  EXPECT_EQ(written.find_first_not_of('z'), std::string::npos);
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

// BTHW_LOG_LEVEL as both the log stand-in and the tool's -vv read it: a lone digit or a word
// from a priority's letter; anything else shows every line rather than guessing.
TEST(HostLog, LevelNamesReadAsOnePriorityOrAsEverything) {
  const std::vector<std::pair<const char*, int>> cases = {
      {nullptr, 2}, {"", 2},  {"2", 2},    {"3", 3},     {"8", 8},  {"V", 2}, {"d", 3},
      {"I", 4},     {"w", 5}, {"WARN", 5}, {"error", 6}, {"F", 7},  {"S", 8}, {"3x", 2},
      {"10", 2},    {"1", 2}, {"9", 2},    {"0", 2},     {" W", 2}, {"x", 2}, {"-3", 2},
  };
  for (const auto& [text, priority] : cases) {
    EXPECT_EQ(bthw::logcat::priority_named(text), priority) << (text ? text : "(null)");
  }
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

// ---- A child process that logs (tests/host_log_child.cc), its stderr chosen here.

enum class Output { kPipe, kFile, kTerminal };

struct Ended {
  std::string err;
  pid_t pid = -1;
  int status = -1;
  bool full_pipe_while_running = false;
};

struct ChildRun {
  long lines;
  long threads;
  const char* ending;
  Output output;
  bool hold_pipe_until_full = false;
};

// Waits until the pipe holds all it can take (within a write of PIPE_BUF bytes, as a page the
// kernel has begun takes no write that does not fit in it whole), as long as the child runs;
// whether it did.
bool full_while_running(int read_end, pid_t child) {
  const int capacity = fcntl(read_end, F_GETPIPE_SZ);
  for (;;) {
    int queued = 0;
    if (ioctl(read_end, FIONREAD, &queued) != 0) return false;
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid == child) {
      return false;
    }
    if (queued + PIPE_BUF > capacity) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Ended run_child(const ChildRun& run) {
  Ended ended;
  const test_files::Scratch dir("host_log");
  int err_read = -1;
  int err_write = -1;
  std::string stderr_path;
  if (run.output == Output::kPipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ended;
    err_read = fds[0];
    err_write = fds[1];
  } else if (run.output == Output::kFile) {
    stderr_path = dir.path("stderr");
  } else {
    err_read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err_read < 0 || grantpt(err_read) != 0 || unlockpt(err_read) != 0) return ended;
    stderr_path = ptsname(err_read);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (err_write >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_write, STDERR_FILENO);
  } else if (run.output == Output::kFile) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_RDWR | O_NOCTTY, 0);
  }
  std::vector<std::string> argv_texts;
  std::istringstream launcher(BTHW_TEST_LAUNCHER);
  for (std::string word; launcher >> word;) argv_texts.push_back(word);
  argv_texts.insert(argv_texts.end(), {BTHW_HOST_LOG_CHILD, std::to_string(run.lines),
                                       std::to_string(run.threads), run.ending});
  std::vector<std::string> env_texts = child_process::environment_with({"BTHW_LOG_LEVEL="});
  auto argv = child_process::pointers(argv_texts);
  auto envp = child_process::pointers(env_texts);
  const int spawned =
      posix_spawnp(&ended.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err_write >= 0) close(err_write);
  if (spawned != 0) {
    if (err_read >= 0) close(err_read);
    ADD_FAILURE() << "could not start " << BTHW_HOST_LOG_CHILD;
    return ended;
  }
  if (run.output == Output::kPipe) {
    if (run.hold_pipe_until_full) {
      ended.full_pipe_while_running = full_while_running(err_read, ended.pid);
    }
    ended.err = read_all(err_read);
    waitpid(ended.pid, &ended.status, 0);
  } else if (run.output == Output::kFile) {
    waitpid(ended.pid, &ended.status, 0);
    const int file = open(stderr_path.c_str(), O_RDONLY | O_CLOEXEC);
    ended.err = read_all(file);
    close(file);
  } else {
    // What the terminal holds once the child has ended, without its carriage returns.
    waitpid(ended.pid, &ended.status, 0);
    fcntl(err_read, F_SETFL, O_NONBLOCK);
    for (char c : read_all(err_read)) {
      if (c != '\r') ended.err.push_back(c);
    }
  }
  if (err_read >= 0) close(err_read);
  return ended;
}

// Every one of `threads` threads' lines "thread T line 0" .. "thread T line LINES-1", each a
// whole line of the child, in order. Other lines (an emulator's or a sanitizer's report on a
// crash) are let be as long as they are not the child's.
void expect_every_line(const Ended& ended, long lines, long threads) {
  std::vector<long> next(static_cast<std::size_t>(threads), 0);
  std::map<long, long> thread_ids;
  std::size_t at = 0;
  long faults = 0;
  while (at < ended.err.size() && faults < 5) {
    std::size_t end = ended.err.find('\n', at);
    if (end == std::string::npos) end = ended.err.size();
    const std::string line = ended.err.substr(at, end - at);
    at = end + 1;
    if (line.find(" T: ") == std::string::npos) continue;
    int month, day, hour, minute, second, millisecond, consumed = 0;
    long pid, tid, thread, number;
    char priority;
    const int fields = std::sscanf(
        line.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %ld %ld %c T: thread %ld line %ld%n", &month, &day,
        &hour, &minute, &second, &millisecond, &pid, &tid, &priority, &thread, &number, &consumed);
    if (fields == 9 && line.ends_with(" F T: fatal")) continue;
    if (fields != 11 || static_cast<std::size_t>(consumed) != line.size() || priority != 'D' ||
        pid != ended.pid || thread < 0 || thread >= threads) {
      ADD_FAILURE() << "not a whole line of the child: " << line;
      ++faults;
      continue;
    }
    const auto [known, added] = thread_ids.emplace(thread, tid);
    if (!added && known->second != tid) {
      ADD_FAILURE() << "thread " << thread << " logged from two thread ids: " << line;
      ++faults;
    }
    long& expected = next[static_cast<std::size_t>(thread)];
    if (number != expected) {
      ADD_FAILURE() << "thread " << thread << ": line " << number << " where " << expected
                    << " was due";
      ++faults;
    }
    expected = number + 1;
  }
  for (long t = 0; t < threads; ++t) {
    EXPECT_EQ(next[static_cast<std::size_t>(t)], lines) << "thread " << t << "'s last line";
  }
}

class HostLogLines : public testing::TestWithParam<Output> {};

TEST_P(HostLogLines, OfSeveralThreadsArriveWholeAndInOrder) {
  const Ended ended = run_child({20000, 4, "return", GetParam()});
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  expect_every_line(ended, 20000, 4);
}

INSTANTIATE_TEST_SUITE_P(Output, HostLogLines, testing::Values(Output::kPipe, Output::kFile),
                         [](const testing::TestParamInfo<Output>& run) {
                           return run.param == Output::kPipe ? "Pipe" : "File";
                         });

struct Ending {
  const char* name;
  int exit_status;  // -1: ended by the signal
  int signal;
};

class HostLogEnding : public testing::TestWithParam<Ending> {};

// The lines wait in the buffer until the process ends, and the end writes them all.
TEST_P(HostLogEnding, WritesEveryLineFirst) {
  const Ending& ending = GetParam();
  const Ended ended = run_child({5000, 1, ending.name, Output::kPipe});
  if (ending.exit_status >= 0) {
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == ending.exit_status)
        << ended.status;
  } else {
    // Under a sanitizer its report ends the process instead, with a failing status or an abort.
    const bool by_signal = WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == ending.signal;
    const bool by_report = (WIFEXITED(ended.status) && WEXITSTATUS(ended.status) != 0) ||
                           (WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGABRT);
    EXPECT_TRUE(by_signal || by_report) << ended.status;
  }
  expect_every_line(ended, 5000, 1);
  if (std::string_view(ending.name) == "fatal") {
    EXPECT_TRUE(ended.err.ends_with(" F T: fatal\n")) << ended.err.substr(ended.err.size() - 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, HostLogEnding,
                         testing::Values(Ending{"return", 0, 0}, Ending{"exit", 3, 0},
                                         Ending{"abort", -1, SIGABRT}, Ending{"segv", -1, SIGSEGV},
                                         Ending{"fatal", 0, 0}),
                         [](const testing::TestParamInfo<Ending>& run) {
                           return std::string(run.param.name);
                         });

// A reader that does not keep up holds the writer back: the child is still running when the
// pipe is full, and once read, not a line is missing.
TEST(HostLogPipe, AFullPipeHoldsTheWriterBackAndLosesNothing) {
  const Ended ended = run_child({150000, 1, "return", Output::kPipe, true});
  EXPECT_TRUE(ended.full_pipe_while_running);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  expect_every_line(ended, 150000, 1);
}

// On a terminal a line is written as it is logged: a child killed outright right after
// logging has every line on the terminal.
TEST(HostLogTerminal, WritesEachLineAtOnce) {
  const Ended ended = run_child({3, 1, "kill", Output::kTerminal});
  EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGKILL) << ended.status;
  expect_every_line(ended, 3, 1);
}

}  // namespace
