// What the host log stand-in offers beyond the Android log calls, for host programs and tests.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Writes out every line logged so far and returns once it is written; then looks at stderr
// afresh (terminal or not) for the lines that follow. For a program that is about to point
// stderr elsewhere with dup2, and again once it has.
void bthw_host_log_flush(void);

#ifdef __cplusplus
}
#endif
