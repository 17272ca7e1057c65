// Signals for the whole process, taken by one thread of the tool's at any time, also while the
// main thread waits inside the library or the transport.
//
// The first SIGINT, SIGTERM or SIGHUP asks the tool to stop: its waits return, the step running
// is reported as aborted and the controller is left idle. A second one, or a library call that
// does not come back within a grace period after the first, ends the process at once with
// 128 + the first signal, leaving the controller as it is.
#pragma once

#include <string>

namespace bthw::tool {

// Blocks the three signals (and SIGUSR1) in the calling thread, the main thread, before any
// other thread starts, and starts the thread that takes them.
void start_signal_thread();

// The transport's read wait, in seconds, once it is known (1 until then): the grace period after
// the first signal is two of them and a second, within 2 to 5 s.
void set_read_wait(double seconds);

// Called on the signal thread just before the process ends at once, with the first signal and
// why it ends; it may write files, and must not wait on the main thread.
using LastWords = void (*)(int signal, const std::string& why);
void set_last_words(LastWords action);

// The first signal taken, or 0.
int stop_signal();
// "SIGTERM".
std::string signal_name(int signal);

// Wakes the main thread's wait; callable from any thread.
void notify_main();
// Waits up to `seconds` of wall-clock time for news or a stop; true when woken by news.
bool wait_for_news(double seconds);

// The cleanup after a stop has begun: a second signal now says so before the forced exit.
void cleaning_up();

// How long the last call marked below took, in wall-clock seconds.
double last_call_seconds();

// Marks the main thread's calls that may block in the transport, for the grace period.
class BlockingCall {
 public:
  explicit BlockingCall(const char* name);
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
};

}  // namespace bthw::tool
