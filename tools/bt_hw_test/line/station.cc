// The station loop: one poll over stdin and every unit's pipes, the units' tools spawned with
// posix_spawn (no shell), each in a process group of its own so that a Ctrl-C on the terminal
// reaches the station alone and is passed on to each unit exactly once.
#include "line/station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <string_view>

#include "controller/signals.h"
#include "line/screen.h"
#include "line/serials.h"

extern char** environ;

namespace bthw::tool::line {

namespace {

using Clock = std::chrono::steady_clock;
using record::Verdict;

constexpr int kPollMs = 200;

// The units' processes, for the signal thread: a second signal goes on to each before the
// station ends at once, and each then leaves its controller as it is.
std::array<std::atomic<pid_t>, kMostFixtures> unit_processes{};

void pass_on(int signal) {
  for (auto& pid : unit_processes) {
    if (const pid_t unit = pid.load(); unit > 0) ::kill(unit, signal);
  }
}
constexpr const char* kRecordLine = "bt-hw-test: record in ";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// One attempt at a unit: its tool's process and what it has said so far.
struct Attempt {
  pid_t pid = -1;
  int out = -1;  // read ends of its stdout and stderr
  int err = -1;
  std::string out_part;  // a line not yet ended
  std::string err_part;
  std::size_t steps_ended = 0;
  std::string failing;  // the steps that did not pass, "le-rx ch 17 FAIL"
  std::optional<Verdict> verdict;
  std::string record_dir;
  std::string last_complaint;  // its last stderr line
  Clock::time_point started = Clock::now();
  bool signalled = false;
};

struct Bay {
  Fixture fixture;
  std::string serial;  // of the unit on it; "" when free
  int attempt = 0;
  std::optional<Attempt> run;
  Clock::time_point unit_started;
};

struct Tally {
  int units = 0;
  int passed = 0;
  int failed = 0;
  int aborted = 0;
  int retests = 0;
  int refused = 0;
};

class Loop {
 public:
  Loop(const StationSettings& settings, const Plan& plan)
      : settings_(settings),
        plan_(plan),
        planned_(expand(plan)),
        check_(plan.unit_pattern),
        screen_(::isatty(STDOUT_FILENO) == 1),
        echoing_(echoes(STDIN_FILENO)) {
    for (const auto& fixture : settings.fixtures) bays_.push_back({fixture, {}, 0, {}, {}});
    // An instrument of the plan's that fixtures without one of their own share: one at a time,
    // through a lock file of this station's. Each simulated tester is its process's own.
    const bool instrument =
        plan.tester.kind == tester::Kind::kScpi || plan.tester.kind == tester::Kind::kCommand;
    const bool sharing = std::any_of(settings.fixtures.begin(), settings.fixtures.end(),
                                     [](const Fixture& fixture) { return !fixture.tester.any(); });
    if (instrument && sharing) make_tester_lock();
    // A second signal ends the station at once: it goes on to the units' tools first.
    set_last_words([](int signal, const std::string&) { pass_on(signal); });
  }

  ~Loop() {
    if (!tester_lock_.empty()) ::unlink(tester_lock_.c_str());
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  int run() {
    bool reading = true;
    while (true) {
      if (stop_signal() != 0 && !stopping_) stop();
      if (!stopping_) start_waiting_units();
      if ((!reading || stopping_) && waiting_.empty() && running() == 0) break;

      std::vector<pollfd> polled;
      if (reading && !stopping_) polled.push_back({STDIN_FILENO, POLLIN, 0});
      for (const auto& bay : bays_) {
        if (!bay.run) continue;
        if (bay.run->out >= 0) polled.push_back({bay.run->out, POLLIN, 0});
        if (bay.run->err >= 0) polled.push_back({bay.run->err, POLLIN, 0});
      }
      const int ready = ::poll(polled.data(), polled.size(), kPollMs);
      if (ready < 0 && errno != EINTR) {
        screen_.line(std::string("station: poll: ") + std::strerror(errno));
        break;
      }
      for (const auto& item : polled) {
        if (item.revents == 0) continue;
        if (item.fd == STDIN_FILENO) {
          reading = read_serials();
        } else {
          read_unit(item.fd);
        }
      }
      reap();
      draw();
    }
    screen_.clear();
    summary();
    const int signal = stop_signal();
    return signal != 0 ? 128 + signal : 0;
  }

 private:
  std::size_t running() const {
    return static_cast<std::size_t>(std::count_if(
        bays_.begin(), bays_.end(), [](const Bay& bay) { return bay.run.has_value(); }));
  }

  // false at the end of input.
  bool read_serials() {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n > 0) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      splitter_.feed(bytes);
      if (echoing_)
        screen_.echoed(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
    }
    for (auto& line : splitter_.take()) take_serial(line);
    if (n > 0) return true;
    if (auto last = splitter_.finish()) take_serial(*last);
    if (n < 0) screen_.line(std::string("station: stdin: ") + std::strerror(errno));
    return false;
  }

  void take_serial(const LineSplitter::Line& line) {
    if (!line.too_long && line.text.empty()) return;  // an empty line: nothing scanned
    std::string why = check_.refusal(line);
    if (why.empty()) why = busy(line.text);
    if (!why.empty()) {
      ++tally_.refused;
      screen_.line("refused \"" + printable(line.text) + "\": " + why + "; scan it again");
      return;
    }
    waiting_.push_back(line.text);
  }

  // Why a serial taken already is not taken again while its unit is still tested or waits.
  std::string busy(const std::string& serial) const {
    for (const auto& bay : bays_) {
      if (bay.serial == serial) return "it is on fixture " + bay.fixture.name + " now";
    }
    if (std::find(waiting_.begin(), waiting_.end(), serial) != waiting_.end()) {
      return "it waits for a fixture already";
    }
    return {};
  }

  void start_waiting_units() {
    for (auto& bay : bays_) {
      if (waiting_.empty()) return;
      if (!bay.serial.empty()) continue;
      bay.serial = waiting_.front();
      waiting_.pop_front();
      bay.attempt = 1;
      bay.unit_started = Clock::now();
      start_attempt(bay);
    }
  }

  std::vector<std::string> arguments(const Bay& bay) const {
    std::vector<std::string> argv = {"bt-hw-test", "--json"};
    argv.insert(argv.end(), settings_.tool_options.begin(), settings_.tool_options.end());
    if (!bay.fixture.transport.empty()) {
      argv.insert(argv.end(), {"--transport", bay.fixture.transport});
    }
    argv.insert(argv.end(),
                {"plan", settings_.plan_file, "--unit", bay.serial, "--records", settings_.records,
                 "--fixture", bay.fixture.name, "--attempt", std::to_string(bay.attempt)});
    const auto add = [&argv](const char* option, const std::optional<std::string>& value) {
      if (value) argv.insert(argv.end(), {option, *value});
    };
    add("--limits", settings_.limits);
    add("--results", settings_.results);
    if (settings_.no_results) argv.emplace_back("--no-results");
    add("--operator",
        settings_.operator_id.empty() ? std::nullopt : std::optional(settings_.operator_id));
    add("--station",
        settings_.station_id.empty() ? std::nullopt : std::optional(settings_.station_id));
    if (bay.fixture.tester.any()) {
      const auto own = bay.fixture.tester_options();
      argv.insert(argv.end(), own.begin(), own.end());
    } else if (!tester_lock_.empty()) {
      argv.insert(argv.end(), {"--tester-lock", tester_lock_});
    }
    return argv;
  }

  void start_attempt(Bay& bay) {
    Attempt attempt;
    std::string why;
    if (!spawn(arguments(bay), attempt, why)) {
      finish_unit(bay, Verdict::kError, "the unit's tool did not start: " + why, {});
      return;
    }
    bay.run = std::move(attempt);
    unit_processes[index_of(bay)].store(bay.run->pid);
    if (!screen_.live()) {
      screen_.line(bay.fixture.name + ": " + bay.serial + " started" + attempt_text(bay));
    }
  }

  std::string attempt_text(const Bay& bay) const {
    if (plan_.retest_max == 0) return "";
    return " (attempt " + std::to_string(bay.attempt) + " of " +
           std::to_string(plan_.retest_max + 1) + ")";
  }

  static bool spawn(const std::vector<std::string>& arguments, Attempt& attempt, std::string& why) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      why = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      why = std::string("pipe: ") + std::strerror(errno);
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The serials are the station's: a unit's tool reads nothing.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own; the signal mask is kept (the tool's signals blocked), so that
    // a signal sent before the tool's signal thread runs waits for it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Each record takes its own capture.
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "BTHW_BTSNOOP=", 13) != 0) envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
      why = std::strerror(spawned);
      ::close(out[0]);
      ::close(err[0]);
      return false;
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    attempt.pid = pid;
    attempt.out = out[0];
    attempt.err = err[0];
    return true;
  }

  // Reads what `fd` has; closes it at its end.
  void read_unit(int fd) {
    for (auto& bay : bays_) {
      if (!bay.run || (bay.run->out != fd && bay.run->err != fd)) continue;
      drain(bay, fd == bay.run->out);
      return;
    }
  }

  void drain(Bay& bay, bool out) {
    Attempt& attempt = *bay.run;
    int& fd = out ? attempt.out : attempt.err;
    std::string& part = out ? attempt.out_part : attempt.err_part;
    char buffer[8192];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        if (!part.empty()) unit_line(bay, out, std::exchange(part, {}));
        return;
      }
      part.append(buffer, static_cast<std::size_t>(n));
      for (auto end = part.find('\n'); end != std::string::npos; end = part.find('\n')) {
        std::string line = part.substr(0, end);
        part.erase(0, end + 1);
        unit_line(bay, out, line);
      }
    }
  }

  void unit_line(Bay& bay, bool out, const std::string& line) {
    Attempt& attempt = *bay.run;
    if (!out) {
      if (line.rfind(kRecordLine, 0) == 0) {
        attempt.record_dir = line.substr(std::strlen(kRecordLine));
        return;
      }
      if (line.empty()) return;
      attempt.last_complaint = line;
      screen_.aside(bay.fixture.name + ": " + line);
      return;
    }
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) return;
    if (json.contains("step") && json["step"].is_string()) {
      ++attempt.steps_ended;
      const std::string verdict = json.value("verdict", "");
      const auto known = record::verdict_from(verdict);
      if (known && !record::passes(*known) && *known != Verdict::kSkipped) {
        attempt.failing +=
            (attempt.failing.empty() ? "" : ", ") + json["step"].get<std::string>() + " " + verdict;
      }
    } else if (json.value("op", "") == "run") {
      attempt.verdict = record::verdict_from(json.value("verdict", ""));
    }
  }

  void reap() {
    for (auto& bay : bays_) {
      if (!bay.run) continue;
      int status = 0;
      const pid_t done = ::waitpid(bay.run->pid, &status, WNOHANG);
      if (done != bay.run->pid) continue;
      // What it wrote before it ended is still in the pipes.
      drain(bay, true);
      drain(bay, false);
      end_attempt(bay, status);
    }
  }

  std::size_t index_of(const Bay& bay) const {
    return static_cast<std::size_t>(&bay - bays_.data());
  }

  void end_attempt(Bay& bay, int status) {
    unit_processes[index_of(bay)].store(0);
    Attempt attempt = std::move(*bay.run);
    bay.run.reset();
    if (attempt.out >= 0) ::close(attempt.out);
    if (attempt.err >= 0) ::close(attempt.err);
    Verdict verdict = Verdict::kError;
    std::string why = attempt.failing.empty() ? "" : "failing: " + attempt.failing;
    if (attempt.verdict) {
      verdict = *attempt.verdict;
    } else if (WIFSIGNALED(status)) {
      why = "its tool ended by signal " + std::to_string(WTERMSIG(status)) + " without a verdict";
    } else {
      why = "its tool exited with status " + std::to_string(WEXITSTATUS(status)) +
            " without a verdict" +
            (attempt.last_complaint.empty() ? "" : ": " + attempt.last_complaint);
    }
    const bool again =
        !stopping_ && bay.attempt <= plan_.retest_max &&
        std::find(plan_.retest_on.begin(), plan_.retest_on.end(), verdict) != plan_.retest_on.end();
    if (again) {
      ++tally_.retests;
      screen_.line(bay.fixture.name + ": " + bay.serial + " " +
                   verdict_shown(record::verdict_name(verdict), screen_.live()) +
                   attempt_text(bay) + (why.empty() ? "" : ", " + why) + record_text(attempt) +
                   "; tested again");
      ++bay.attempt;
      start_attempt(bay);
      return;
    }
    finish_unit(bay, verdict, why, attempt);
  }

  static std::string record_text(const Attempt& attempt) {
    return attempt.record_dir.empty() ? ", no record" : ", record " + attempt.record_dir;
  }

  void finish_unit(Bay& bay, Verdict verdict, const std::string& why, const Attempt& attempt) {
    ++tally_.units;
    if (record::passes(verdict)) {
      ++tally_.passed;
    } else if (verdict == Verdict::kAborted) {
      ++tally_.aborted;
    } else {
      ++tally_.failed;
    }
    screen_.line(bay.fixture.name + ": " + bay.serial + " " +
                 verdict_shown(record::verdict_name(verdict), screen_.live()) + attempt_text(bay) +
                 " in " + seconds_text(seconds_since(bay.unit_started)) +
                 (why.empty() ? "" : ", " + why) + record_text(attempt));
    bay.serial.clear();
    bay.attempt = 0;
  }

  // No serial is taken from here on; each running unit's tool gets the signal once and ends
  // its run ABORTED, with its record.
  void stop() {
    stopping_ = true;
    const int signal = stop_signal();
    for (auto& bay : bays_) {
      if (!bay.run || bay.run->signalled) continue;
      ::kill(bay.run->pid, signal);
      bay.run->signalled = true;
    }
    std::string names;
    for (const auto& serial : waiting_) names += (names.empty() ? "" : ", ") + printable(serial);
    screen_.line("station: " + signal_name(signal) + ": no more serials; waiting for the " +
                 std::to_string(running()) + " running unit" + (running() == 1 ? "" : "s") +
                 " to end" + (names.empty() ? "" : "; not tested: " + names));
    waiting_.clear();
  }

  void draw() {
    if (!screen_.live()) return;
    std::vector<std::string> rows;
    for (const auto& bay : bays_) {
      std::string row = bay.fixture.name + "  ";
      if (!bay.run) {
        row += bay.serial.empty() ? "free: scan a serial" : bay.serial;
      } else {
        const Attempt& attempt = *bay.run;
        const std::size_t total = planned_.size();
        const std::size_t done = std::min(attempt.steps_ended, total);
        row += bay.serial + attempt_text(bay) + "  ";
        if (done < total) {
          row += "step " + std::to_string(done + 1) + "/" + std::to_string(total) + " " +
                 planned_[done].name;
        } else {
          row += "finishing";
        }
        constexpr std::size_t kBar = 20;
        const std::size_t filled = total == 0 ? kBar : done * kBar / total;
        row += "  [" + std::string(filled, '#') + std::string(kBar - filled, '.') + "]  " +
               seconds_text(seconds_since(attempt.started));
      }
      rows.push_back(row);
    }
    screen_.draw(rows);
  }

  void summary() {
    const int tested = tally_.passed + tally_.failed;
    char yield[64] = "no yield";
    if (tested > 0) {
      std::snprintf(yield, sizeof yield, "yield %.1f %%", 100.0 * tally_.passed / tested);
    }
    std::string text = "station: " + std::to_string(tally_.units) + " unit" +
                       (tally_.units == 1 ? "" : "s") + ", " + std::to_string(tally_.passed) +
                       " passed, " + std::to_string(tally_.failed) + " failed, ";
    if (tally_.aborted > 0) text += std::to_string(tally_.aborted) + " aborted, ";
    text += yield;
    text += "; " + std::to_string(tally_.retests) + " retest" + (tally_.retests == 1 ? "" : "s") +
            ", " + std::to_string(tally_.refused) + " refused";
    screen_.line(text);
  }

  void make_tester_lock() {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                       "/bt-hw-test-tester-XXXXXX";
    // A name no other station has; should it not be made here, each unit's tool says why it
    // cannot lock the tester, and its tester steps are ERRORs.
    if (const int fd = ::mkstemp(path.data()); fd >= 0) ::close(fd);
    tester_lock_ = path;
  }

  // A terminal that echoes what is typed on it, a line below the live block for each serial.
  static bool echoes(int fd) {
    termios settings{};
    return ::isatty(fd) == 1 && ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

  const StationSettings& settings_;
  const Plan& plan_;
  std::vector<PlannedStep> planned_;
  SerialCheck check_;
  Screen screen_;
  bool echoing_;
  LineSplitter splitter_;
  std::vector<Bay> bays_;
  std::deque<std::string> waiting_;  // serials taken, for the next free fixture
  Tally tally_;
  bool stopping_ = false;
  std::string tester_lock_;  // the lock file of the tester the fixtures share, or ""
};

}  // namespace

int run_station(const StationSettings& settings, const Plan& plan) {
  Loop loop(settings, plan);
  return loop.run();
}

}  // namespace bthw::tool::line
