// Synchronous signal waits with sigtimedwait, and the controller's time scale.
#include "waiter.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "numbers.h"

namespace bthw::tool {

namespace {

// Set by block_signals() and read by notify(), so block_signals() has to run before any thread
// calls notify().
pthread_t main_thread;

// How often a progress line is redrawn, in wall-clock seconds.
constexpr double kProgressPeriod = 0.2;

sigset_t wait_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

double now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

void Waiter::block_signals() {
  main_thread = pthread_self();
  const sigset_t set = wait_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIGUSR1 is blocked, so one sent between waits stays pending and ends the next wait at once.
// Several sent before that merge into one wake, so news means "look again", not a count.
void Waiter::notify() { pthread_kill(main_thread, SIGUSR1); }

Waiter::Wake Waiter::wait_wall(double seconds) {
  if (interrupted_) return Wake::kInterrupt;
  seconds = std::max(seconds, 0.0);
  // Splits the time into whole seconds and nanoseconds: 1.25 gives 1 and 250000000. Zero or less
  // only polls for a signal already pending.
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds);
  timeout.tv_nsec = static_cast<long>((seconds - static_cast<double>(timeout.tv_sec)) * 1e9);
  const sigset_t set = wait_signals();
  const int signal = sigtimedwait(&set, nullptr, &timeout);
  // Only EAGAIN means the time ran out; another failure, such as EINTR, counts as news so that the
  // caller checks its state again.
  if (signal < 0) return errno == EAGAIN ? Wake::kDeadline : Wake::kNews;
  if (signal == SIGUSR1) return Wake::kNews;
  interrupted_ = true;
  // A second Ctrl-C ends the process at once, should ending the test cleanly hang.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  return Wake::kInterrupt;
}

Waiter::Span Waiter::wait(double seconds, const std::string& label,
                          const std::function<bool()>& end_early) {
  const double start = now();
  // With a scale of 0.1, 30 s of controller time end after 3 s on the wall clock, and 1.5 s in,
  // the line shows 15.0 of 30.0.
  const double deadline = start + seconds * time_scale_;
  bool stopped = false;
  bool ended_early = false;
  while (!stopped) {
    // Asked before the deadline is checked, so even a wait of zero seconds asks once.
    if (end_early && end_early()) {
      ended_early = true;
      break;
    }
    const double remaining = deadline - now();
    if (remaining <= 0) break;
    const double elapsed = (now() - start) / time_scale_;
    char text[128];
    if (std::isinf(seconds)) {
      std::snprintf(text, sizeof text, "%s: %.1f s, Ctrl-C ends", label.c_str(), elapsed);
    } else {
      std::snprintf(text, sizeof text, "%s: %.1f of %.1f s", label.c_str(), elapsed, seconds);
    }
    progress(text);
    // The 3600 s cap keeps an infinite wait within what time_t can hold. News only starts the next
    // pass early, with the deadline unchanged.
    const double slice =
        progress_ || end_early ? std::min(remaining, kProgressPeriod) : std::min(remaining, 3600.0);
    stopped = wait_wall(slice) == Wake::kInterrupt;
  }
  clear_progress();
  return {(now() - start) / time_scale_, stopped, ended_early};
}

void Waiter::progress(const std::string& text) const {
  if (!progress_) return;
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  std::fflush(stderr);
}

void Waiter::clear_progress() const {
  if (!progress_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

double controller_time_scale() {
  const char* transport = std::getenv("BTHW_TRANSPORT");
  // An unset or empty transport counts as simulated, as does any name starting with "sim".
  if (transport != nullptr && *transport != '\0' && std::strncmp(transport, "sim", 3) != 0) {
    return 1.0;
  }
  const char* text = std::getenv("BTHW_SIM_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  // As the transport reads it; a value it refuses fails the open, whatever is taken here.
  std::string error;
  const auto scale = parse_seconds(text, 1000.0, error, 0.0001);
  return scale ? *scale : 1.0;
}

}  // namespace bthw::tool
