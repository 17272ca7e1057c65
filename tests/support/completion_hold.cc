#include "completion_hold.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testing_support::completion_hold {
namespace {

std::atomic<bool> held{false};
std::atomic<bool> released{false};
std::atomic<bool> done{false};

template <typename Ready>
bool wait_until(std::chrono::seconds patience, Ready ready) {
  const auto limit = std::chrono::steady_clock::now() + patience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

void arm() {
  held = false;
  released = false;
  done = false;
}

void callback(const char* line) {
  if (std::string(line) != "---Inquiry completed---\n") return;
  held = true;
  wait_until(std::chrono::seconds(20), [] { return released.load(); });
  done = true;
}

bool wait_until_held() {
  return wait_until(std::chrono::seconds(5), [] { return held.load(); });
}

void let_go() { released = true; }

bool returned() { return done; }

}  // namespace testing_support::completion_hold
