/*
 * Collects the lines passed to record in one process-wide list and lets another thread sleep until
 * enough of them, or a given one, have come. A single mutex guards the list, which keeps growing
 * until clear empties it.
 */
#include "inquiry_lines.h"

#include <condition_variable>
#include <mutex>

namespace testing_support::inquiry_lines {
namespace {

struct Record {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> lines;
};

Record& record_instance() {
  static Record instance;
  return instance;
}

}  // namespace

void clear() {
  std::lock_guard lock(record_instance().mutex);
  record_instance().lines.clear();
}

void record(const char* line) {
  Record& r = record_instance();
  std::lock_guard lock(r.mutex);
  r.lines.emplace_back(line);
  r.arrived.notify_all();
}

bool wait_for(std::size_t count) {
  Record& r = record_instance();
  std::unique_lock lock(r.mutex);
  return r.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return r.lines.size() >= count; });
}

bool wait_for_last(const std::string& line, std::chrono::milliseconds patience) {
  Record& r = record_instance();
  std::unique_lock lock(r.mutex);
  // The condition is tested under the lock before sleeping and at each wake, so a line already
  // there counts.
  return r.arrived.wait_for(lock, patience,
                            [&] { return !r.lines.empty() && r.lines.back() == line; });
}

std::vector<std::string> all() {
  std::lock_guard lock(record_instance().mutex);
  return record_instance().lines;
}

}  // namespace testing_support::inquiry_lines
