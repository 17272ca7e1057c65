// Waits for news or a stop.
#include "controller/waiter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "controller/signals.h"
#include "log/console.h"

namespace bthw::tool {

namespace {

// How often a progress line is redrawn, in wall-clock seconds.
constexpr double kProgressPeriod = 0.2;

}  // namespace

double now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

void Waiter::notify() { notify_main(); }

bool Waiter::interrupted() const { return stop_signal() != 0; }

Waiter::Wake Waiter::wait_wall(double seconds) {
  // A stop is checked on both sides of the wait and wins over news, since the first signal also
  // sets the news flag and would otherwise be reported as kNews.
  if (interrupted()) return Wake::kInterrupt;
  const bool woken = wait_for_news(std::max(seconds, 0.0));
  if (interrupted()) return Wake::kInterrupt;
  return woken ? Wake::kNews : Wake::kDeadline;
}

Waiter::Span Waiter::wait(double seconds, const std::string& label,
                          const std::function<bool()>& end_early) {
  const double start = now();
  // At a time scale of 0.1, 30 controller seconds end after 3 wall-clock seconds, and the span
  // returned is divided back. INFINITY gives a deadline that is never reached.
  const double deadline = start + seconds * time_scale_;
  bool stopped = false;
  bool ended_early = false;
  while (!stopped) {
    // Asked before the deadline is looked at, so even a wait of 0 s asks once.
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
    const double slice = std::min(remaining, kProgressPeriod);
    // News only cuts the slice short: the loop goes round and asks end_early again, so notify()
    // gets a condition looked at sooner than the next 0.2 s redraw.
    stopped = wait_wall(slice) == Wake::kInterrupt;
  }
  clear_progress();
  return {(now() - start) / time_scale_, stopped, ended_early};
}

void Waiter::progress(const std::string& text) const { console::progress(text); }

void Waiter::clear_progress() const { console::clear_progress(); }

}  // namespace bthw::tool
