// The lines an inquiry hands to its callback, recorded from the inquiry thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace testing_support::inquiry_lines {

void clear();
void record(const char* line);  // the callback
// Waits until count lines have arrived; false on timeout.
bool wait_for(std::size_t count);
// Waits until the last line recorded is this one; false when it is not within the time.
bool wait_for_last(const std::string& line, std::chrono::milliseconds patience);
std::vector<std::string> all();

}  // namespace testing_support::inquiry_lines
