// The library's log as the tool takes it: the tool defines the log functions the library calls,
// writes every line to a file (when asked), decides what a person sees, and records for the step
// that runs what the controller was sent and what it answered.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bthw::tool::log {

enum class View {
  kQuiet,    // nothing while a step runs; its ERROR lines under a failed result
  kPackets,  // one decoded line per HCI packet, and the ERROR lines
  kAll,      // every line as logged, from the lowest priority asked
};

// Android log priorities.
inline constexpr int kVerbose = 2;
inline constexpr int kDebug = 3;
inline constexpr int kInfo = 4;
inline constexpr int kWarn = 5;
inline constexpr int kError = 6;

void set_view(View view, int lowest_priority = kVerbose);
View view();

// Every line from now on is written to this descriptor (-1: none), what waits for the one
// before written out first.
void set_file(int fd);

// A line of the tool's own, in the log under its own tag.
void note(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What the library logged while one step ran.
struct StepLog {
  std::vector<std::string> errors;   // its ERROR lines, idle reads left out
  std::size_t idle_reads = 0;        // "Zero byte read" at the read-wait cadence
  std::size_t failing_reads = 0;     // "Zero byte read" back to back: a transport failing
  bool read_any = false;             // some byte came from the controller
  std::vector<std::uint8_t> sent;    // the last command the step's own exchanges wrote
  std::vector<std::uint8_t> answer;  // the bytes the exchange read after it, if it read any
  std::string sent_by;               // the label that wrote `sent`
};

// The library's reader threads by the entry line each logs first ("BT_Rx_Thread #94"): the id
// of the thread that logged `label`'s last since forget_readers(), or 0.
long reader_thread(std::string_view label);
void forget_readers();

// Starts recording a step: what was recorded before is dropped.
void begin_step();
// The record of the step so far.
StepLog step();

// A line of the library's, as its log calls hand it over (log_exports.cc).
int take_text(int priority, const char* tag, const char* text);
int take_formatted(int priority, const char* tag, const char* format, va_list args);

}  // namespace bthw::tool::log
