// The tool's waits: test durations in controller time, ended early by Ctrl-C, with progress on
// a terminal. Signals are taken synchronously, only inside these waits.
#pragma once

#include <cmath>
#include <functional>
#include <string>

namespace bthw::tool {

class Waiter {
 public:
  // Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread, the main thread, before any other
  // thread starts, so that every later thread inherits the mask and only these waits take them.
  static void block_signals();
  // Wakes the main thread's wait with news; callable from any thread.
  static void notify();

  Waiter(double time_scale, bool progress) : time_scale_(time_scale), progress_(progress) {}

  // Wall-clock seconds per second of controller time: below 1 when a simulated controller runs
  // its clock faster.
  double time_scale() const { return time_scale_; }
  // Ctrl-C or SIGTERM has arrived; every wait from then on returns at once.
  bool interrupted() const { return interrupted_; }
  // The signal that interrupted, or 0.
  int signal_number() const { return signal_; }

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
  bool progress_;
  bool interrupted_ = false;
  int signal_ = 0;
};

// Monotonic wall-clock seconds.
double now();

// The time scale of the embedded simulated controller (BTHW_SIM_TIME_SCALE) when it is the
// transport in use; 1 for a real controller.
double controller_time_scale();

}  // namespace bthw::tool
