// The tool's waits: test durations in controller time, ended early by a stop (Ctrl-C, SIGTERM,
// SIGHUP), with progress on a terminal.
#pragma once

#include <cmath>
#include <functional>
#include <string>

namespace bthw::tool {

class Waiter {
 public:
  // Wakes the main thread's wait with news; callable from any thread.
  static void notify();

  explicit Waiter(double time_scale) : time_scale_(time_scale) {}

  // Wall-clock seconds per second of controller time: below 1 when a simulated controller runs
  // its clock faster.
  double time_scale() const { return time_scale_; }
  // A stop signal has arrived; every wait from then on returns at once.
  bool interrupted() const;

  enum class Wake { kDeadline, kNews, kInterrupt };
  // Waits up to `seconds` of wall-clock time for news or an interrupt.
  Wake wait_wall(double seconds);

  struct Span {
    double seconds;  // of controller time waited
    bool interrupted;
    bool ended_early;  // `end_early` said so
  };
  // Waits `seconds` of controller time (INFINITY: until interrupted), showing `label` and how
  // far it has got on a terminal. `end_early`, when given, is asked a few times a second.
  Span wait(double seconds, const std::string& label,
            const std::function<bool()>& end_early = nullptr);
  // One line of progress, replaced by the next; nothing unless on a terminal.
  void progress(const std::string& text) const;
  void clear_progress() const;

 private:
  double time_scale_;
};

// Monotonic wall-clock seconds.
double now();

}  // namespace bthw::tool
