// An inquiry callback held at the completion line until the test lets it go, for the checks
// that a close does not wait for the caller's function. It never holds for ever: a library that
// waits for it shows as a close that returned after it.
#pragma once

namespace testing_support::completion_hold {

// Clears the marks of an earlier hold.
void arm();
// The callback: returns at once for every other line.
void callback(const char* line);
// Waits until the callback holds the completion line; false after five seconds.
bool wait_until_held();
void let_go();
// True once the callback has returned from the completion line.
bool returned();

}  // namespace testing_support::completion_hold
