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

#include "record/visible.h"

extern char** environ;

namespace bthw::tool {

namespace {

constexpr int kPollMs = 50;

void write_lines(const std::string& phase, std::string& pending, bool flush_all) {
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    // A hook's ESC sequences are shown, not obeyed.
    std::fprintf(stderr, "%s: %s\n", phase.c_str(),
                 record::visible(std::string_view(pending).substr(start, end - start)).c_str());
  }
  pending.erase(0, start);
  if (flush_all && !pending.empty()) {
    std::fprintf(stderr, "%s: %s\n", phase.c_str(), record::visible(pending).c_str());
    pending.clear();
  }
  std::fflush(stderr);
}

// 0 when `name` names a program that can be started, as posix_spawnp would look for it (PATH for
// a bare name); otherwise the errno. Checked first because a spawn that is emulated as fork and
// exec (user-mode emulators) reports a missing program only as exit status 127.
int program_error(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? 0 : errno;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = end > start ? dirs.substr(start, end - start) : ".";
    candidate.append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return 0;
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    start = end + 1;
  }
  return error;
}

}  // namespace

HookRecord run_hook(const Hook& hook, const std::string& phase,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    double timeout_s, Waiter& waiter) {
  HookRecord record;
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

  const double deadline = now() + timeout_s;
  std::string pending;
  bool open = true;
  bool ended = false;
  bool killed = false;
  int status = 0;
  const auto take = [&](int timeout_ms) {
    pollfd fd = {output[0], POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got <= 0) {
      open = open && got < 0 && errno == EINTR;
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    write_lines(phase, pending, false);
    return true;
  };
  while (true) {
    if (open) {
      take(kPollMs);
    } else {
      waiter.wait_wall(kPollMs / 1000.0);
    }
    if (waitpid(child, &status, WNOHANG) == child) ended = true;
    if (ended) {
      // What is there now; a descendant that keeps the pipe open is not waited for.
      while (open && take(0)) {
      }
      break;
    }
    if (killed) continue;
    const bool interrupted = waiter.wait_wall(0) == Waiter::Wake::kInterrupt;
    if (interrupted || now() > deadline) {
      record.error = interrupted ? "interrupted" : text("still running after %g s", timeout_s);
      kill(-child, SIGKILL);
      killed = true;
    }
  }
  write_lines(phase, pending, true);
  close(output[0]);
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
