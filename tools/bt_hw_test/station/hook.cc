// posix_spawnp, without a shell unless the plan asks for one, and a poll loop over its output.
#include "station/hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "record/visible.h"
#include "tester/program.h"

extern char** environ;

namespace bthw::tool {

namespace {

constexpr int kPollMs = 50;
// Reads of the output per wake-up, so that a writer faster than stderr never keeps the loop
// from its deadline.
constexpr int kReadsPerWake = 16;
// After the hook's group is ended, how long its output may take to reach its end.
constexpr double kGroupEndSeconds = 0.25;

// The hook's output as lines behind "PHASE: ", each byte looked at once; a line longer than
// kHookLineBytes is cut there, and the rest of it dropped.
class HookLines {
 public:
  explicit HookLines(const std::string& phase) : phase_(phase) {}

  void take(const char* bytes, std::size_t length) {
    while (length > 0) {
      const auto* end = static_cast<const char*>(std::memchr(bytes, '\n', length));
      const std::size_t upto = end != nullptr ? static_cast<std::size_t>(end - bytes) : length;
      if (!cutting_) {
        const std::size_t room = kHookLineBytes - line_.size();
        line_.append(bytes, std::min(upto, room));
        if (upto > room) {
          write(true);
          cutting_ = true;
        }
      }
      if (end == nullptr) break;
      if (!cutting_) write(false);
      line_.clear();
      cutting_ = false;
      bytes += upto + 1;
      length -= upto + 1;
    }
    std::fflush(stderr);
  }

  // The last line, when the output did not end with a line feed.
  void finish() {
    if (!line_.empty() && !cutting_) write(false);
    line_.clear();
    std::fflush(stderr);
  }

 private:
  void write(bool cut) {
    // A hook's ESC sequences are shown, not obeyed.
    std::fprintf(stderr, "%s: %s%s\n", phase_.c_str(), record::visible(line_).c_str(),
                 cut ? kCutMark : "");
  }

  static constexpr const char* kCutMark = " [line cut: a hook's line is kept to 4096 bytes]";

  const std::string& phase_;
  std::string line_;
  bool cutting_ = false;  // the rest of a line that was cut is dropped
};
static_assert(kHookLineBytes == 4096, "the cut mark states the length");

}  // namespace

record::Hook run_hook(const Hook& hook, const std::string& phase,
                      const std::vector<std::pair<std::string, std::string>>& environment,
                      double timeout_s, Waiter& waiter) {
  record::Hook record;
  record.phase = phase;
  record.command = hook.text;

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> env_texts;
  env_texts.reserve(variables.size());
  for (const auto& [name, value] : variables) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env_texts.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_texts = hook.argv;
  std::vector<char*> argv;
  argv.reserve(argv_texts.size() + 1);
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  if (const int missing = program_error(argv_texts.front()); missing != 0) {
    record.error = "cannot run " + hook.argv.front() + ": " + std::strerror(missing);
    return record;
  }

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    record.error = std::string("no pipe for its output: ") + std::strerror(errno);
    return record;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  // The tool blocks its signals for its waits; the command starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  const int spawned =
      posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    record.error = "cannot run " + hook.argv.front() + ": " + std::strerror(spawned);
    return record;
  }

  const int fd = output[0];
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  HookLines lines(phase);
  bool open = true;
  // What the pipe holds now, a bounded amount; `open` false at its end. True when it held no
  // more.
  const auto drain = [&] {
    char buffer[4096];
    for (int reads = 0; open && reads < kReadsPerWake; ++reads) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        lines.take(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      } else if (errno == EAGAIN) {
        return true;
      }
    }
    return !open;
  };
  // Waits for output up to `seconds`, then takes what came.
  const auto take = [&](double seconds) {
    pollfd watched = {fd, POLLIN, 0};
    const int ms = static_cast<int>(std::clamp(seconds * 1000.0, 0.0, double{kPollMs}));
    if (poll(&watched, 1, ms) > 0) drain();
  };

  const double deadline = now() + timeout_s;
  int status = 0;
  while (true) {
    const double remaining = deadline - now();
    if (open) {
      take(remaining);
    } else {
      waiter.wait_wall(std::clamp(remaining, 0.0, kPollMs / 1000.0));
    }
    if (waitpid(child, &status, WNOHANG) == child) break;
    const bool interrupted = waiter.wait_wall(0) == Waiter::Wake::kInterrupt;
    if (interrupted || now() >= deadline) {
      record.error = interrupted ? "interrupted" : text("still running after %g s", timeout_s);
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
  }
  // What the hook left running in its group goes with it.
  kill(-child, SIGKILL);
  // Its output ends once the group has gone; a process that left the group (setsid) and holds
  // the output open is not waited for.
  for (const double end = now() + kGroupEndSeconds; open && now() < end;) {
    if (kill(-child, 0) != 0 && errno == ESRCH) {
      // Every writer of the group has gone: what is left to read is theirs, and a pipe still
      // open past it is held by someone else.
      while (open && now() < end && !drain()) {
      }
      break;
    }
    take(end - now());
  }
  lines.finish();
  close(fd);
  if (open) {
    if (!record.error.empty()) record.error += "; ";
    record.error +=
        "a process it started left its process group and kept its output open (setsid?): "
        "it was not ended";
  }
  if (WIFEXITED(status)) {
    record.exit_status = WEXITSTATUS(status);
    if (record.exit_status == 127 && record.error.empty() && !hook.shell) {
      record.error = "exit status 127 (" + hook.argv.front() + " not found?)";
    }
  } else if (WIFSIGNALED(status)) {
    record.signal = WTERMSIG(status);
    if (record.error.empty()) record.error = text("ended by signal %d", record.signal);
  }
  if (record.error.empty() && record.exit_status != 0) {
    record.error = text("exit status %d", record.exit_status);
  }
  return record;
}

}  // namespace bthw::tool
