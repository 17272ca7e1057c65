// Threads as /proc/self/task lists them.
#include "controller/threads.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

namespace bthw::tool {

// Whether a thread still runs is read from the kernel: it does as long as its entry under
// /proc/self/task can be found, and all_gone_within() polls those entries every millisecond
// against a steady-clock deadline.
void start_runtime_threads() {
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    pthread_join(thread, nullptr);
  }
}

bool any_running(const std::vector<pid_t>& threads) {
  for (const pid_t id : threads) {
    struct stat info {};
    if (stat(("/proc/self/task/" + std::to_string(id)).c_str(), &info) == 0) return true;
  }
  return false;
}

bool all_gone_within(const std::vector<pid_t>& threads, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The threads are checked before the deadline, so a limit of 0 still looks once and an empty
  // list succeeds at once.
  while (any_running(threads)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bthw::tool
