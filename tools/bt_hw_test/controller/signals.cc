// The signal thread: sigwait in a loop, and a watch on the call the main thread is blocked in.
#include "controller/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "log/console.h"
#include "log/log_sink.h"

namespace bthw::tool {

namespace {

// One detached thread takes the stop signals with sigwait, and the rest of the tool learns of them
// through first_signal and the news flag. The first signal is recorded and wakes the main thread;
// a second one, or a marked call that outlasts the grace period, ends the process through leave().
// start_signal_thread() has to come before other threads start, because they inherit its signal
// mask. BlockingCall publishes the call in progress in atomics, which the signal thread polls once
// a signal has come.
std::atomic<int> first_signal{0};
// Changes only the wording of the message on a second signal, not how the process ends.
std::atomic<bool> cleaning{false};
// The call the main thread is in, and since when (monotonic seconds); null for none.
std::atomic<const char*> blocked_in{nullptr};
std::atomic<double> blocked_since{0};
std::atomic<double> last_call{0};

// Never destroyed: the signal thread may still notify while the process exits.
std::mutex news_mutex;
std::condition_variable& news_ready = *new std::condition_variable;
bool news = false;

double monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

std::atomic<double> read_wait{1.0};

// How long a call may still block after the first signal: two of the transport's read waits
// and a second, within 2 to 5 s.
double grace_seconds() {
  // With a read wait of 1 s the grace is 3 s; 0.2 s gives 1.4, raised to 2, and 3 s gives 7, cut
  // to 5.
  const double grace = 2 * read_wait.load() + 1;
  return grace < 2 ? 2 : grace > 5 ? 5 : grace;
}

std::atomic<LastWords> last_words{nullptr};

// _exit runs no static destructors or atexit handlers, which could hang or race while the main
// thread is still inside a call. The status keeps the first signal even if another kind came
// second: SIGINT and then SIGTERM gives 128 + 2 = 130.
[[noreturn]] void leave(const std::string& why) {
  const int signal = first_signal.load();
  if (const LastWords action = last_words.load()) action(signal, why);
  console::err("bt-hw-test: " + why + "; leaving the controller as it is");
  log::note(log::kWarn, "%s; leaving the controller as it is", why.c_str());
  _exit(128 + signal);
}

void* take_signals(void*) {
  const sigset_t set = taken_signals();
  double stopped_at = 0;
  while (true) {
    const timespec tick{0, 100'000'000};
    // Until the first signal there is nothing to watch, so sigwait sleeps without a timeout.
    // Afterwards sigtimedwait returns -1 every 100 ms without a signal, and the loop goes on to
    // check the blocked call.
    const int signal = first_signal.load() == 0 ? [&] {
      int taken = 0;
      sigwait(&set, &taken);
      return taken;
    }()
                                                : sigtimedwait(&set, nullptr, &tick);
    if (signal > 0) {
      int expected = 0;
      if (first_signal.compare_exchange_strong(expected, signal)) {
        stopped_at = monotonic();
        log::note(log::kWarn, "%s: stopping", signal_name(signal).c_str());
        notify_main();
        continue;
      }
      leave(signal_name(signal) + " again" + (cleaning.load() ? " while cleaning up" : ""));
    }
    const char* call = blocked_in.load();
    if (call != nullptr) {
      // The grace runs from the later of the call's start and the signal: a call already 10 s old
      // when the signal comes still gets all of it, and so does a cleanup call begun afterwards.
      const double since = std::max(blocked_since.load(), stopped_at);
      const double grace = grace_seconds();
      if (monotonic() - since > grace) {
        char why[160];
        std::snprintf(why, sizeof why, "%s has not returned %.1f s after %s", call, grace,
                      signal_name(first_signal.load()).c_str());
        leave(why);
      }
    }
  }
  return nullptr;
}

}  // namespace

void set_read_wait(double seconds) { read_wait.store(seconds); }

void set_last_words(LastWords action) { last_words.store(action); }

void start_signal_thread() {
  sigset_t set = taken_signals();
  sigaddset(&set, SIGUSR1);
  // The signals must be blocked before the thread is created, for it to inherit the mask and for
  // sigwait to receive them. SIGUSR1 is blocked too, but take_signals() does not wait for it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, take_signals, nullptr) == 0) pthread_detach(thread);
}

int stop_signal() { return first_signal.load(); }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

void notify_main() {
  {
    const std::lock_guard lock(news_mutex);
    news = true;
  }
  news_ready.notify_all();
}

// The flag is consumed here, so several notifications before a wait count as one and none sent
// early is lost. A stop may return true or false, depending on whether its notification has
// landed, so callers ask stop_signal().
bool wait_for_news(double seconds) {
  std::unique_lock lock(news_mutex);
  if (seconds > 0 && !news && first_signal.load() == 0) {
    news_ready.wait_for(lock, std::chrono::duration<double>(seconds),
                        [] { return news || first_signal.load() != 0; });
  }
  return std::exchange(news, false);
}

void cleaning_up() {
  if (!cleaning.exchange(true) && first_signal.load() == SIGINT) {
    console::err("cleaning up, Ctrl-C again to leave the controller as it is");
  }
}

BlockingCall::BlockingCall(const char* name) {
  // The start time is stored before the name; otherwise the signal thread could pair the new call
  // with an older start and end the process too soon. There is one slot, so these marks must not
  // nest: an inner one would clear the outer's.
  blocked_since.store(monotonic());
  blocked_in.store(name);
}

BlockingCall::~BlockingCall() {
  last_call.store(monotonic() - blocked_since.load());
  blocked_in.store(nullptr);
}

double last_call_seconds() { return last_call.load(); }

}  // namespace bthw::tool
