/*
 * Three atomic flags pass between the callback's thread and the test's: the callback sets held,
 * waits for released, then sets done.
 */
#include "completion_hold.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "wait_until.h"

namespace testing_support::completion_hold {
namespace {

std::atomic<bool> held{false};
std::atomic<bool> released{false};
std::atomic<bool> done{false};

}  // namespace

void arm() {
  held = false;
  released = false;
  done = false;
}

void callback(const char* line) {
  if (std::string(line) != "---Inquiry completed---\n") return;
  held = true;
  // The result is ignored, so done is set after twenty seconds even if let_go is never called.
  wait_until([] { return released.load(); }, std::chrono::seconds(20));
  done = true;
}

bool wait_until_held() {
  return wait_until([] { return held.load(); }, std::chrono::seconds(5));
}

void let_go() { released = true; }

bool returned() { return done; }

}  // namespace testing_support::completion_hold
