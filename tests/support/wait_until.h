// Polling for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Asks `ready` every millisecond until it holds: whether it did within `patience`.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  const auto limit = std::chrono::steady_clock::now() + patience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
