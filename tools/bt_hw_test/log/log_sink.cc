// The library's log as the tool takes it (log_sink.h).
//
// Each line is formatted on the stack (bthw::logcat) and parsed under one lock: nothing is
// allocated per line, and nothing of it kept but what the step's record needs. Every line goes to
// the file when one is set, and the lines shown on stderr go there, both through a batched output
// (bthw::lines) of one lock between them, so that the monitor's line per byte never waits for a
// write and takes one lock for both.
#include "log/log_sink.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include "line_output.h"
#include "log/console.h"
#include "log/hci.h"
#include "logcat_line.h"

namespace bthw::tool::log {

namespace {

constexpr const char* kLibraryTag = "BT_HW_TEST ";
constexpr const char* kToolTag = "bt-hw-test";
constexpr std::size_t kMaxErrors = 16;
constexpr std::size_t kErrorLength = 240;
constexpr std::size_t kDumpBytes = 1024;
constexpr std::size_t kLabelLength = 48;
constexpr std::size_t kSentBytes = 64;
constexpr std::size_t kReaders = 4;
// A "Zero byte read" that follows the one before within this is no read wait running out but a
// read failing at once.
constexpr double kBackToBackSeconds = 0.0002;

// A thread's byte dump in progress, the thread's own.
struct Slot {
  bool in_dump = false;
  bool sent = false;
  bool exchange = false;  // an operation's own dump, not a reader thread's
  char label[kLabelLength] = {};
  std::size_t label_length = 0;
  std::uint8_t bytes[kDumpBytes] = {};
  std::size_t length = 0;
  std::size_t packet_start = 0;
  double last_zero_read = -1;
  int zero_run = 0;
};

// A reader thread of the library's, as its entry line named it.
struct Reader {
  char label[kLabelLength] = {};
  long tid = 0;
};

struct State {
  std::mutex mutex;
  // Read on every line without the lock.
  std::atomic<View> view{View::kQuiet};
  std::atomic<int> lowest{kVerbose};

  char errors[kMaxErrors][kErrorLength] = {};
  std::size_t error_count = 0;
  std::size_t idle_reads = 0;
  std::size_t failing_reads = 0;
  bool fault_shown = false;
  std::atomic<bool> read_any{false};  // set by reader threads without the lock
  std::uint8_t sent[kSentBytes] = {};
  std::size_t sent_length = 0;
  char sent_by[kLabelLength] = {};
  std::uint8_t answer[kDumpBytes] = {};
  std::size_t answer_length = 0;
  bool answer_open = false;

  Reader readers[kReaders];
};

State state;
// Every line, when a file is set (set_file); its lock is that of the lines shown, so that a line
// for both takes one.
constinit lines::Output file_output{console::log_lines_lock};

double monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long thread_id() {
  thread_local const long id = static_cast<long>(syscall(SYS_gettid));
  return id;
}

std::size_t copy_label(char (&target)[kLabelLength], std::string_view label) {
  const std::size_t n = std::min(label.size(), kLabelLength - 1);
  std::memcpy(target, label.data(), n);
  target[n] = '\0';
  return n;
}

thread_local constinit Slot own_slot;

// "label: < Command ...", made on the stack.
void show_packet(const Slot& slot, std::span<const std::uint8_t> bytes) {
  if (state.view != View::kPackets || bytes.empty()) return;
  char line[lines::kMaxLine];  // the line feed included
  std::size_t length = slot.label_length;
  std::memcpy(line, slot.label, length);
  line[length++] = ':';
  line[length++] = ' ';
  length += hci::describe(std::span(line + length, lines::kMaxLine - 1 - length), bytes, slot.sent);
  line[length++] = '\n';
  console::log_line(line, length);
}

void end_dump(Slot& slot) {
  if (!slot.in_dump) return;
  if (slot.length > slot.packet_start) {
    show_packet(slot, std::span(slot.bytes + slot.packet_start, slot.length - slot.packet_start));
  }
  slot.in_dump = false;
  if (slot.exchange && !slot.sent) state.answer_open = false;
}

void add_error(std::string_view text) {
  if (state.error_count == kMaxErrors) return;
  char* target = state.errors[state.error_count++];
  const std::size_t n = std::min(text.size(), kErrorLength - 1);
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void add_byte(Slot& slot, std::uint8_t byte) {
  if (slot.length < kDumpBytes) slot.bytes[slot.length++] = byte;
  if (!slot.sent) state.read_any.store(true, std::memory_order_relaxed);
  if (slot.exchange) {
    if (slot.sent && state.sent_length < kSentBytes) state.sent[state.sent_length++] = byte;
    if (!slot.sent && state.answer_open && state.answer_length < kDumpBytes) {
      state.answer[state.answer_length++] = byte;
    }
  }
  // A packet whole by its own length is shown at once; the rest of a dump at its end.
  if (state.view != View::kPackets) return;
  while (slot.packet_start < slot.length) {
    const std::span<const std::uint8_t> rest(slot.bytes + slot.packet_start,
                                             slot.length - slot.packet_start);
    const auto length = hci::packet_length(rest);
    if (!length || *length == 0 || *length > rest.size()) break;
    show_packet(slot, rest.first(*length));
    slot.packet_start += *length;
  }
}

void zero_read(Slot& slot, std::string_view text) {
  const double now = monotonic();
  const bool at_once = slot.last_zero_read >= 0 && now - slot.last_zero_read < kBackToBackSeconds;
  slot.last_zero_read = now;
  slot.zero_run = at_once ? slot.zero_run + 1 : 0;
  if (slot.zero_run < 2) {
    ++state.idle_reads;
    return;
  }
  ++state.failing_reads;
  if (state.fault_shown) return;
  state.fault_shown = true;
  std::string line(text);
  line += " (back to back: the transport's read fails at once)";
  add_error(line);
  if (state.view != View::kAll) console::err(line);
}

// "label: xx" as a byte of the thread's dump in progress; false if no dump of that label is.
bool dump_byte(Slot& slot, std::string_view label, std::uint8_t value) {
  if (!slot.in_dump || label != std::string_view(slot.label, slot.label_length)) return false;
  add_byte(slot, value);
  return true;
}

// "BT_Rx_Thread #94": a reader thread of the library's has started.
void reader_entry(long tid, std::string_view message) {
  const auto mark = message.find(" #");
  if (mark == std::string_view::npos || mark >= kLabelLength) return;
  const std::string_view label = message.substr(0, mark);
  if (!label.ends_with("_Thread")) return;
  Reader* free_reader = nullptr;
  for (Reader& reader : state.readers) {
    if (reader.tid != 0 && label == reader.label) {
      reader.tid = tid;
      return;
    }
    if (reader.tid == 0 && free_reader == nullptr) free_reader = &reader;
  }
  Reader& reader = free_reader != nullptr ? *free_reader : state.readers[0];
  copy_label(reader.label, label);
  reader.tid = tid;
}

// Follows the library's log conventions: "label: text", byte dumps of "label: write:" or
// "label: read:" and one "label: xx" line per byte.
void parse(int priority, long tid, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  Slot& slot = own_slot;
  const auto colon = message.find(": ");
  if (colon == std::string_view::npos) {
    end_dump(slot);
    reader_entry(tid, message);
    return;
  }
  const std::string_view label = message.substr(0, colon);
  const std::string_view rest = message.substr(colon + 2);
  if (rest == "write:" || rest == "read:") {
    end_dump(slot);
    slot.in_dump = true;
    slot.sent = rest == "write:";
    slot.exchange = !label.ends_with("_Thread");
    slot.label_length = copy_label(slot.label, label);
    slot.length = 0;
    slot.packet_start = 0;
    if (slot.exchange && slot.sent) {
      state.sent_length = 0;
      state.answer_length = 0;
      copy_label(state.sent_by, label);
    } else if (slot.exchange) {
      state.answer_length = 0;
      state.answer_open = true;
    }
    return;
  }
  if (rest.size() == 2 && hex_digit(rest[0]) >= 0 && hex_digit(rest[1]) >= 0 &&
      dump_byte(slot, label,
                static_cast<std::uint8_t>(hex_digit(rest[0]) * 16 + hex_digit(rest[1])))) {
    return;
  }
  end_dump(slot);
  if (priority < kError) return;
  if (rest.starts_with("Zero byte read")) {
    zero_read(slot, message);
    return;
  }
  add_error(message);
  if (state.view == View::kPackets) console::err(message);
}

// A byte line whose label and byte are known without parsing it.
struct KnownByte {
  std::string_view label;
  std::uint8_t value;
};

// The line (its line feed included) kept, written to the file, shown where the view says so,
// and, if it is the library's, parsed.
void take_line(int priority, const char* tag, const char* line, std::size_t length,
               std::size_t message_at, const KnownByte* byte = nullptr) {
  if (state.view.load(std::memory_order_relaxed) == View::kAll &&
      priority >= state.lowest.load(std::memory_order_relaxed)) {
    console::log_line(line, length, &file_output);
  } else {
    file_output.put(line, length);
  }
  if (tag == nullptr || std::strcmp(tag, kLibraryTag) != 0) return;
  // A reader thread's byte touches only its own dump: the monitor's line per byte takes no
  // lock of the state's.
  Slot& slot = own_slot;
  if (byte != nullptr && priority < kError && !slot.exchange &&
      dump_byte(slot, byte->label, byte->value)) {
    return;
  }
  const std::lock_guard lock(state.mutex);
  if (byte != nullptr && priority < kError && dump_byte(slot, byte->label, byte->value)) return;
  parse(priority, thread_id(), std::string_view(line + message_at, length - 1 - message_at));
}

// The library's dump of a byte, "%s: %02x\n", made and taken without the formatter and the
// parser: the monitor logs one a byte. Returns false for any other line.
bool take_byte_line(int priority, const char* tag, const char* format, va_list args) {
  if (format == nullptr || std::strcmp(format, "%s: %02x\n") != 0) return false;
  va_list copy;
  va_copy(copy, args);
  const char* const label = va_arg(copy, const char*);
  const unsigned value = va_arg(copy, unsigned);
  va_end(copy);
  if (label == nullptr || value > 0xff) return false;
  const std::size_t label_length = std::strlen(label);
  if (label_length >= kLabelLength) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  char message[kLabelLength + 4];
  std::copy_n(label, label_length, message);
  message[label_length] = ':';
  message[label_length + 1] = ' ';
  message[label_length + 2] = kDigits[value >> 4];
  message[label_length + 3] = kDigits[value & 0xfU];
  char line[logcat::kLineSize];
  std::size_t message_at = 0;
  const std::size_t length =
      logcat::text_line(line, priority, tag, message, label_length + 4, &message_at);
  const KnownByte byte{std::string_view(label, label_length), static_cast<std::uint8_t>(value)};
  take_line(priority, tag, line, length, message_at, &byte);
  return true;
}

}  // namespace

void set_view(View view, int lowest_priority) {
  const std::lock_guard lock(state.mutex);
  state.view = view;
  state.lowest = lowest_priority;
}

View view() {
  const std::lock_guard lock(state.mutex);
  return state.view;
}

void set_file(int fd) { file_output.open(fd); }

void note(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  take_formatted(priority, kToolTag, format, args);
  va_end(args);
}

long reader_thread(std::string_view label) {
  const std::lock_guard lock(state.mutex);
  for (const Reader& reader : state.readers) {
    if (reader.tid != 0 && label == reader.label) return reader.tid;
  }
  return 0;
}

void forget_readers() {
  const std::lock_guard lock(state.mutex);
  for (Reader& reader : state.readers) reader = Reader{};
}

void begin_step() {
  const std::lock_guard lock(state.mutex);
  state.error_count = 0;
  state.idle_reads = 0;
  state.failing_reads = 0;
  state.fault_shown = false;
  state.read_any.store(false, std::memory_order_relaxed);
  state.sent_length = 0;
  state.sent_by[0] = '\0';
  state.answer_length = 0;
  state.answer_open = false;
}

StepLog step() {
  const std::lock_guard lock(state.mutex);
  StepLog record;
  for (std::size_t i = 0; i < state.error_count; ++i) record.errors.emplace_back(state.errors[i]);
  record.idle_reads = state.idle_reads;
  record.failing_reads = state.failing_reads;
  record.read_any = state.read_any.load(std::memory_order_relaxed);
  record.sent.assign(state.sent, state.sent + state.sent_length);
  record.answer.assign(state.answer, state.answer + state.answer_length);
  record.sent_by = state.sent_by;
  return record;
}

int take_text(int priority, const char* tag, const char* text) {
  if (text == nullptr) text = "";
  char line[logcat::kLineSize];
  std::size_t message_at = 0;
  const std::size_t length =
      logcat::text_line(line, priority, tag, text, std::strlen(text), &message_at);
  take_line(priority, tag, line, length, message_at);
  return 1;
}

int take_formatted(int priority, const char* tag, const char* format, va_list args) {
  if (take_byte_line(priority, tag, format, args)) return 1;
  char line[logcat::kLineSize];
  std::size_t message_at = 0;
  const std::size_t length =
      logcat::format_line(line, priority, tag, format != nullptr ? format : "", args, &message_at);
  take_line(priority, tag, line, length, message_at);
  return 1;
}

}  // namespace bthw::tool::log
