// posix_spawn with pipes (or a pseudo-terminal) and a poll loop, and readers of the output.
#include "tool_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "child_environment.h"

namespace tool_test {

namespace {

// Starts the tool with its streams on pipes or a pseudo-terminal, gathers its output in a poll
// loop that also sends timed signals and enforces the deadline, and then reaps it. run_tool wraps
// this with a scratch working directory and checks the records left there, while run and fast
// supply the simulator settings. The remaining functions are readers over the collected text:
// lines_of feeds json_lines and log_lines, from which results, plan steps and byte dumps are
// picked. A setup or spawn failure returns an Outcome whose exit_status is still -1.
Outcome spawn_tool(const std::vector<std::string>& arguments, const RunOptions& options) {
  Outcome outcome;
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the child, which gets just the copies made by
  // dup2, since those lack the flag. If the child inherited the write end of its own stdin pipe,
  // it would never see the end of its input.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return outcome;
  int err_read = -1;
  int out_read = out_pipe[0];
  std::string terminal;
  if (options.stdout_on_terminal) {
    // The parent keeps the master side as out_read, and the child opens the other side by the name
    // from ptsname. The pipe made above is then not used and is closed after the spawn.
    out_read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out_read < 0 || grantpt(out_read) != 0 || unlockpt(out_read) != 0) return outcome;
    terminal = ptsname(out_read);
  }
  int in_pipe[2] = {-1, -1};
  if (options.input && pipe2(in_pipe, O_CLOEXEC) != 0) return outcome;
  if (options.stderr_on_terminal) {
    err_read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err_read < 0 || grantpt(err_read) != 0 || unlockpt(err_read) != 0) return outcome;
    terminal = ptsname(err_read);
  } else {
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
    err_read = err_pipe[0];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stderr_on_terminal && !options.terminal_input.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY,
                                     0);
  } else if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    // With neither a terminal nor input, the child reads an immediate end of file instead of
    // sharing the test's own stdin.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  if (options.stdout_on_terminal) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY,
                                     0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  if (options.stderr_on_terminal) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY,
                                     0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  // The child starts with default signal handling and nothing blocked, as from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and this process ignores SIGPIPE once a run has
  // had input. Without the reset, tools started later would inherit that.
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the default set take effect only through these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The launcher's words (an emulator), then the tool.
  std::vector<std::string> argv_texts;
  std::istringstream launcher(BTHW_TOOL_LAUNCHER);
  // Splitting at whitespace means an empty launcher adds no words and leaves the tool path as
  // argv[0]. A launcher of two words puts the tool path at argv[2].
  for (std::string word; launcher >> word;) argv_texts.push_back(word);
  argv_texts.push_back(BTHW_TOOL_PATH);
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = child_process::environment_with(options.environment);
  auto argv = child_process::pointers(argv_texts);
  auto envp = child_process::pointers(env_texts);
  pid_t child = -1;
  const int spawned =
      posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its copies of the write ends. A pipe reports end of file only when no
  // writer is left, so keeping one would hold the loop below until the timeout.
  close(out_pipe[1]);
  if (out_read != out_pipe[0]) close(out_pipe[0]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (spawned != 0) {
    close(out_read);
    close(err_read);
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    return outcome;
  }
  if (options.input) {
    // A child that ends before it reads all of its input (a usage error) is no fault of the
    // test's: the write fails with EPIPE instead of ending the test with SIGPIPE.
    static const bool pipe_signal_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipe_signal_ignored;
    const ssize_t written = write(in_pipe[1], options.input->data(), options.input->size());
    if (written != static_cast<ssize_t>(options.input->size()) && errno != EPIPE) return outcome;
    if (!options.keep_input_open) {
      close(in_pipe[1]);
      // The -1 marks the end as closed, so that the cleanup after wait4 does not close the same
      // number twice.
      in_pipe[1] = -1;
    }
  }

  if (!options.terminal_input.empty()) {
    const ssize_t typed =
        write(err_read, options.terminal_input.data(), options.terminal_input.size());
    if (typed != static_cast<ssize_t>(options.terminal_input.size())) return outcome;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::duration<double>(options.timeout_seconds);
  // This is both the count reported in the outcome and the index of the next signal to send.
  std::size_t signals_sent = 0;
  std::optional<std::chrono::steady_clock::time_point> marked;
  pollfd fds[2] = {{out_read, POLLIN, 0}, {err_read, POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      // SIGKILL cannot be caught or blocked, so a hanging child still ends and the wait4 below
      // returns.
      kill(child, SIGKILL);
      break;
    }
    // The search covers all stdout so far, so a marker split over two reads is still found. The
    // moment is taken once, and every delay counts from it: signals at 0.15 and 0.45 s are 0.30 s
    // apart, not 0.45.
    if (!marked && (options.signal_when.empty() || contains(outcome.out, options.signal_when))) {
      marked = std::chrono::steady_clock::now();
    }
    // All signals already due go out in one pass, in list order. One with a shorter delay than its
    // predecessor still waits for that predecessor.
    while (marked && signals_sent < options.signals.size() &&
           std::chrono::steady_clock::now() - *marked >=
               std::chrono::duration<double>(options.signals[signals_sent].after_seconds)) {
      kill(child, options.signals[signals_sent++].signal);
    }
    // A terminal stays open after the child ends; its end is then seen through waitpid.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        // poll skips negative descriptors, so -1 retires the stream while out_read and err_read
        // keep the number for closing. A read error counts as the end, like end of file.
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(got));
      if (i == 0 && options.on_output) options.on_output(child, outcome.out);
    }
    siginfo_t ended{};
    const int on_terminal = options.stderr_on_terminal ? 1 : options.stdout_on_terminal ? 0 : -1;
    // The terminal is given up only after the other stream has ended, so no piped output is lost.
    // WNOWAIT leaves the child to be reaped by wait4, which needs its status and usage. With
    // WNOHANG, waitid also returns 0 for a running child, and si_pid then stays 0.
    if (on_terminal >= 0 && fds[1 - on_terminal].fd < 0 &&
        waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == child) {
      // Drain what the terminal still holds.
      const int terminal_fd = on_terminal == 1 ? err_read : out_read;
      std::string& text = on_terminal == 1 ? outcome.err : outcome.out;
      char buffer[4096];
      ssize_t got;
      // Without O_NONBLOCK, the read after the last byte could wait forever; now it fails and ends
      // the drain.
      fcntl(terminal_fd, F_SETFL, O_NONBLOCK);
      while ((got = read(terminal_fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
      }
      break;
    }
  }
  outcome.signals_sent = signals_sent;
  close(out_read);
  close(err_read);
  int status = 0;
  rusage usage{};
  // wait4 gives the resource usage of this one child along with its status.
  wait4(child, &status, 0, &usage);
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  outcome.peak_memory_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  // The first line names the controller; tests read it from `station`.
  const auto first_end = outcome.out.find('\n');
  // rfind from position 0 is a prefix test. The line is moved only now, so on_output and
  // signal_when still see it in stdout, while tests can compare `out` with just "reset: ok\n". A
  // first line without a newline stays in `out`.
  if (first_end != std::string::npos && (outcome.out.rfind("controller ", 0) == 0 ||
                                         outcome.out.rfind(R"({"op":"station")", 0) == 0)) {
    outcome.station = outcome.out.substr(0, first_end);
    outcome.out.erase(0, first_end + 1);
  }
  return outcome;
}

}  // namespace

Outcome run_tool(const std::vector<std::string>& arguments, const RunOptions& options) {
  // A caller that names its own directory gets no record check here.
  if (!options.working_directory.empty()) return spawn_tool(arguments, options);
  // A directory of its own, where the records that a plan writes by default go; each of them
  // must meet the schema.
  const Scratch cwd("tool-cwd");
  RunOptions in_dir = options;
  in_dir.working_directory = cwd.dir().string();
  Outcome outcome = spawn_tool(arguments, in_dir);
  std::vector<std::string> records = record_dirs(cwd / "records");
  for (auto& dir : records) dir += "/record.json";
  if (!records.empty()) {
    // EXPECT records the failure without leaving the function, so the caller still receives the
    // outcome.
    EXPECT_EQ(validate_records(records), "");
  }
  return outcome;
}

const std::vector<std::string> kFastSim = {"BTHW_TRANSPORT=sim", "BTHW_SIM_TIME_SCALE=0.01",
                                           "BTHW_TRANSPORT_TIMEOUT_MS=200",
                                           "BTHW_LOG_LEVEL=", "BTHW_BTSNOOP="};

RunOptions fast(const std::vector<std::string>& environment) {
  RunOptions options;
  options.environment = kFastSim;
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  return options;
}

Outcome run(const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment) {
  return run_tool(arguments, fast(environment));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb" gives
  // three entries.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Advancing by one instead of the length of `part` finds overlaps: "aa" in "aaa" matches at 0
  // and 1, giving 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> objects;
  for (const auto& line : lines_of(out)) {
    try {
      objects.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::parse_error& error) {
      // The bad line is left out and the later ones are still parsed. A blank line counts as bad
      // too.
      ADD_FAILURE() << "not JSON: " << line << " (" << error.what() << ")";
    }
  }
  return objects;
}

nlohmann::json result_of(const Outcome& outcome) {
  const auto objects = json_lines(outcome.out);
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (!it->contains("event")) return *it;
  }
  ADD_FAILURE() << "no result line in: " << outcome.out;
  return nlohmann::json::object();
}

PlanLines plan_lines(const Outcome& outcome) {
  PlanLines lines;
  for (const auto& object : json_lines(outcome.out)) {
    if (object.contains("event")) continue;
    if (object.contains("step")) {
      lines.steps.push_back(object);
    } else {
      // Each such line replaces the one before, so the last stays; with none, `run` is a null JSON
      // value.
      lines.run = object;
    }
  }
  return lines;
}

std::map<std::string, std::string> verdicts_of(const PlanLines& lines) {
  std::map<std::string, std::string> verdicts;
  // When two steps share a name, the later verdict replaces the earlier.
  for (const auto& step : lines.steps) verdicts[step["step"]] = step["verdict"];
  return verdicts;
}

// The reference points into `lines`, which must outlive it. The fallback object is static for the
// same reason.
const nlohmann::json& step_named(const PlanLines& lines, const std::string& name) {
  for (const auto& step : lines.steps) {
    if (step["step"] == name) return step;
  }
  static const nlohmann::json none = nlohmann::json::object();
  ADD_FAILURE() << "no step " << name;
  return none;
}

const nlohmann::json* measurement(const nlohmann::json& step, const std::string& name) {
  // The step must have a "measurements" key, because operator[] on a const object does not add a
  // missing one. The returned pointer is valid as long as `step` is.
  for (const auto& entry : step["measurements"]) {
    if (entry["name"] == name) return &entry;
  }
  return nullptr;
}

std::vector<std::string> record_dirs(const std::filesystem::path& records) {
  std::vector<std::string> dirs;
  std::error_code ignored;
  // With an error code passed, a missing directory yields an empty range instead of an exception,
  // so a run that wrote no records gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(records, ignored)) {
    if (std::filesystem::exists(entry.path() / "record.json"))
      dirs.push_back(entry.path().string());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::vector<LogLine> log_lines(const std::string& err) {
  static const std::string kTag = " BT_HW_TEST : ";
  std::vector<LogLine> lines;
  for (const auto& line : lines_of(err)) {
    const auto at = line.find(kTag);
    // The tag begins with a space, so the character just before the match is the priority letter:
    // in "12 W BT_HW_TEST : x" the match is at 4 and the letter at 3. Lines without the tag are
    // dropped.
    if (at == std::string::npos || at < 2) continue;
    lines.push_back({line[at - 1], line.substr(at + kTag.size())});
  }
  return lines;
}

std::vector<std::vector<std::uint8_t>> written(const std::string& err, const std::string& label) {
  std::vector<std::vector<std::uint8_t>> dumps;
  bool in_dump = false;
  const std::string prefix = label + ": ";
  for (const auto& line : log_lines(err)) {
    // Lines of other labels are passed over without ending a dump, so interleaved logging does not
    // split it.
    if (line.text.rfind(prefix, 0) != 0) continue;
    const std::string rest = line.text.substr(prefix.size());
    if (rest == "write:") {
      dumps.emplace_back();
      in_dump = true;
    } else if (rest == "read:") {
      // Bytes that follow "read:" are the reply, and they are skipped until the next "write:"
      // opens a new dump.
      in_dump = false;
    } else if (in_dump && rest.size() == 2) {
      dumps.back().push_back(static_cast<std::uint8_t>(std::stoul(rest, nullptr, 16)));
    }
  }
  return dumps;
}

}  // namespace tool_test

namespace tool_test {

std::string validate_records(const std::vector<std::string>& paths) {
  std::vector<std::string> words = {"python3", BTHW_RECORD_VALIDATOR, BTHW_RECORD_SCHEMA};
  words.insert(words.end(), paths.begin(), paths.end());
  auto argv = child_process::pointers(words);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Both streams share one pipe, so the returned text keeps errors and normal output in the order
  // they were written.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string said;
  char buffer[4096];
  // Reading to the end before waitpid keeps a long report from filling the pipe and blocking the
  // validator. If the spawn failed, no writer exists and the first read returns 0.
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  if (spawned != 0) return std::string("cannot run python3: ") + std::strerror(spawned);
  int status = 0;
  waitpid(child, &status, 0);
  // Whatever a successful validator printed is discarded, since callers take any non-empty string
  // as a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return said.empty() ? "the validator failed" : said;
}

}  // namespace tool_test
