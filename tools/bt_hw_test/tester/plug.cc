// The plug program through posix_spawnp and two pipes; requests and answers one line each.
#include "tester/plug.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tester/program.h"

// Drives an external program as a tester: each request goes to its stdin as one line of JSON and
// is answered by one line of JSON on its stdout. The public methods build a request and check the
// fields of its answer; ask() does the exchange and has start() launch the program when none is
// running. They share the child's pid, both pipe ends and the bytes read ahead without a lock, so
// requests must come one at a time. stop() ends the program, and a later request launches it
// again.
extern char** environ;

namespace bthw::tool::tester {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// %g drops trailing zeros: 30.0 gives "30 s", 2.5 gives "2.5 s".
std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g s", seconds);
  return buffer;
}

class PlugTester final : public Tester {
 public:
  PlugTester(std::vector<std::string> program, double timeout_s, Trace trace, StopAsked stop)
      : program_(std::move(program)),
        timeout_s_(timeout_s),
        trace_(std::move(trace)),
        stop_(std::move(stop)) {
    for (const auto& word : program_) shown_ += (shown_.empty() ? "" : " ") + word;
  }
  ~PlugTester() override {
    // An exception leaving a destructor would end the whole tool, and building the stop line or
    // tracing it can throw.
    try {
      stop();
    } catch (...) {
      // Nothing more to do for a program that could not be told to stop.
    }
  }

  const char* kind() const override { return "command"; }

  bool identify(std::string& identity, std::string& error) override {
    Json answer;
    if (!ask({{"request", "identify"}}, answer, error)) return false;
    if (!answer.contains("identity") || !answer["identity"].is_string()) {
      error = name() + ": its answer to identify has no \"identity\" string: " + answer.dump();
      return false;
    }
    identity = answer["identity"].get<std::string>();
    return true;
  }

  // Succeeds without sending a request, so it does not start the program either.
  bool reset(std::string&) override { return true; }

  bool measure_tx(const TxFacts& facts, Measurements& measured, std::string& error) override {
    Json request = {{"request", "measure_tx"}, {"step", facts.step}, {"op", facts.op}};
    // A step without a channel sends null for both keys, so they are present in each request;
    // power_level below is left out when unset.
    request["channel"] = facts.channel ? Json(*facts.channel) : Json(nullptr);
    request["frequency_mhz"] = facts.channel ? Json(facts.frequency_mhz) : Json(nullptr);
    request["phy"] = facts.phy;
    request["length"] = facts.length;
    request["payload"] = facts.payload;
    if (facts.power_level) request["power_level"] = *facts.power_level;
    Json answer;
    if (!ask(request, answer, error)) return false;
    if (!answer.contains("measurements") || !answer["measurements"].is_object()) {
      error =
          name() + ": its answer to measure_tx has no \"measurements\" object: " + answer.dump();
      return false;
    }
    // Values are appended as they pass, in the order the program wrote them. A bad one returns
    // false with the earlier ones already in `measured`, so the caller may use it only on true.
    for (const auto& [key, value] : answer["measurements"].items()) {
      if (!value.is_number() || !std::isfinite(value.get<double>())) {
        error = name() + ": measurement " + key + " is not a number: " + value.dump();
        return false;
      }
      measured.emplace_back(key, value.get<double>());
    }
    return true;
  }

  // The wait grows with the order: 1000 packets at 0.002 s each add 2 s to the timeout. `sent` is
  // the program's own count and is not compared with order.packets here.
  bool send_packets(const SendOrder& order, std::uint64_t& sent, std::string& error) override {
    Json request = {{"request", "send_packets"}, {"step", order.step}, {"op", order.op}};
    request["channel"] = order.channel ? Json(*order.channel) : Json(nullptr);
    request["frequency_mhz"] = order.channel ? Json(order.frequency_mhz) : Json(nullptr);
    request["phy"] = order.phy;
    request["packets"] = order.packets;
    request["power_dbm"] = order.power_dbm;
    request["length"] = order.length;
    request["payload"] = order.payload;
    Json answer;
    // It answers once it has sent them all: their air time on top of the timeout.
    if (!ask(request, answer, error,
             static_cast<double>(order.packets) * order.packet_interval_s)) {
      return false;
    }
    // The parser keeps a non-negative integer as unsigned, so -1 and 1000.0 are both refused.
    if (!answer.contains("sent") || !answer["sent"].is_number_unsigned()) {
      error = name() + ": its answer to send_packets has no \"sent\" count: " + answer.dump();
      return false;
    }
    sent = answer["sent"].get<std::uint64_t>();
    return true;
  }

  void stop() override {
    // Never started, or its exit is already collected: this makes a second call, such as the
    // destructor's, do nothing.
    if (child_ <= 0) return;
    if (to_ >= 0) {
      const std::string line = Json{{"request", "stop"}}.dump();
      if (trace_) trace_("> " + line);
      write_all(line + "\n");
      // Closing the pipe also gives the program end of file on its stdin, which ends one that
      // simply reads until its input stops.
      close(to_);
      to_ = -1;
    }
    // A second to end on its own, then SIGTERM, then SIGKILL.
    int status = 0;
    bool ended = false;
    // 0 stands for sending no signal, only waiting. Each round lasts up to a second, so a stubborn
    // program holds the caller for about three.
    for (const int signal : {0, SIGTERM, SIGKILL}) {
      if (signal != 0) kill(child_, signal);
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (Clock::now() < until) {
        const pid_t got = waitpid(child_, &status, WNOHANG);
        // An error other than EINTR means there is no child left to wait for, so it counts as
        // ended too.
        if (got == child_ || (got < 0 && errno != EINTR)) {
          ended = true;
          break;
        }
        usleep(10'000);
      }
      if (ended) break;
    }
    if (from_ >= 0) close(from_);
    from_ = -1;
    child_ = -1;
  }

 private:
  std::string name() const { return "tester command '" + shown_ + "'"; }
  // Takes the error as a number because posix_spawnp returns it instead of setting errno.
  std::string cannot_start(int error) const {
    return name() + ": cannot start " + program_.front() + ": " + std::strerror(error) +
           ": check program in [tester] (the argv, run without a shell, PATH searched)";
  }

  bool start(std::string& error) {
    if (child_ > 0) return true;
    if (program_.empty()) {
      error = "tester command: no program; give program = [\"driver\", ...] in [tester]";
      return false;
    }
    // Asked before spawning, since posix_spawnp may report a program it cannot run only through a
    // child that exits with 127.
    if (const int missing = program_error(program_.front()); missing != 0) {
      error = cannot_start(missing);
      return false;
    }
    int in[2], out[2];
    // The child keeps only the two ends that dup2 puts on its stdin and stdout. If it inherited
    // in[1] as well, it would hold its own input open and never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0) {
      error = name() + ": no pipe: " + std::strerror(errno);
      return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      error = name() + ": no pipe: " + std::strerror(errno);
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The tool blocks its signals for its waits; the program starts with none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Handlers fall back to the default at exec, but ignored signals stay ignored, so these are
    // reset explicitly.
    for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // In a group of its own the program does not get a Ctrl-C typed at the tool's terminal; stop()
    // is what ends it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto& word : program_) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The tool must drop its copies of the child's ends: with out[1] still open here, read() would
    // not report end of file when the program dies.
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
      close(in[1]);
      close(out[0]);
      error = cannot_start(spawned);
      return false;
    }
    child_ = child;
    to_ = in[1];
    from_ = out[0];
    return true;
  }

  // A pipe may take only part of the bytes, so it goes on from where the last write ended.
  bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = write(to_, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  // What the program's exit says, when it has ended.
  std::string ended_text() {
    int status = 0;
    const pid_t got = waitpid(child_, &status, WNOHANG);
    if (got != child_) return "";
    // Once collected, the pid can be given to another process, so it is forgotten before stop()
    // could signal it.
    child_ = -1;
    if (WIFEXITED(status))
      return " (it exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
    if (WIFSIGNALED(status))
      return " (it was ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return "";
  }

  bool ask(const Json& request, Json& answer, std::string& error, double air_s = 0) {
    if (!start(error)) return false;
    const std::string line = request.dump();
    const std::string what = request["request"].get<std::string>();
    if (trace_) trace_("> " + line);
    if (to_ < 0 || !write_all(line + "\n")) {
      error = name() + ": the program does not take requests: it has ended" + ended_text() +
              ": check the program";
      return false;
    }
    // Fixed once before the loop, so blank lines and partial reads do not extend the wait.
    const auto until = Clock::now() + std::chrono::duration<double>(timeout_s_ + air_s);
    for (;;) {
      // Buffered bytes are looked at before poll(), which knows nothing of a line already taken
      // out of the pipe.
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string got = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (got.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (trace_) trace_("< " + got);
        try {
          answer = Json::parse(got);
        } catch (const Json::exception&) {
          error = name() + ": its answer to " + what + " is not JSON: " + got.substr(0, 200);
          return false;
        }
        if (!answer.is_object()) {
          error =
              name() + ": its answer to " + what + " is not a JSON object: " + got.substr(0, 200);
          return false;
        }
        // An "error" member fails the request whatever else the answer holds.
        if (answer.contains("error")) {
          const Json& text = answer["error"];
          error = name() + ": " + what + ": " +
                  (text.is_string() ? text.get<std::string>() : text.dump());
          return false;
        }
        return true;
      }
      if (stop_ && stop_()) {
        error = name() + ": interrupted waiting for the answer to " + what;
        return false;
      }
      // Rounded up so that a last 0.3 ms becomes a 1 ms wait; rounded down, it would be 0 and end
      // the wait early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        error = name() + ": no answer to " + what + " within " + seconds_text(timeout_s_ + air_s) +
                ": check the program and its instrument";
        return false;
      }
      pollfd ready{from_, POLLIN, 0};
      // Waits in slices of at most kStopPollMs, so that a stop request is noticed long before a
      // distant deadline.
      const int waited = poll(&ready, 1, static_cast<int>(std::min<long long>(left, kStopPollMs)));
      if (waited < 0 && errno == EINTR) continue;
      if (waited <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(from_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // End of file can arrive just before the exit can be collected; the pause lets
        // ended_text() find the status.
        usleep(20'000);
        error = name() + ": the program ended before it answered " + what + ended_text() +
                ": check the program";
        return false;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
      if (pending_.size() > 1 << 20) {
        error = name() + ": an answer longer than 1 MiB without a line end";
        return false;
      }
    }
  }

  std::vector<std::string> program_;
  std::string shown_;
  double timeout_s_;
  Trace trace_;
  StopAsked stop_;
  // Positive from a successful start until the exit is collected, otherwise -1.
  pid_t child_ = -1;
  int to_ = -1;
  int from_ = -1;
  // What was read beyond the last line handed out: one read may end in mid-line or bring several
  // lines.
  std::string pending_;
};

}  // namespace

// Launches nothing yet: a wrong program shows up as the error of the first request.
std::unique_ptr<Tester> make_plug_tester(std::vector<std::string> program, double timeout_s,
                                         Trace trace, StopAsked stop) {
  return std::make_unique<PlugTester>(std::move(program), timeout_s, std::move(trace),
                                      std::move(stop));
}

}  // namespace bthw::tool::tester
