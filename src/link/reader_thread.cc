// The records of the reader threads, kept by the caller's thread.
#include "link/reader_thread.h"

#include <time.h>

#include <cstdint>

#include "link/log.h"

namespace bthw::link {
namespace {

// How long closing the controller waits for a reader after handing the controller back.
constexpr std::int64_t kReaderEndWaitNs = 1'000'000'000;
constexpr long kReaderEndPollNs = 1'000'000;

constexpr ReaderThread* kReaders[] = {&bt_rx_thread, &bt_inquiry_thread};

bool still_reading(const ReaderThread& reader) {
  return reader.reading.load(std::memory_order_acquire);
}

bool still_running(const ReaderThread& reader) {
  return reader.running.load(std::memory_order_acquire);
}

bool is_calling_thread(const ReaderThread& reader) {
  return pthread_equal(reader.self.load(std::memory_order_relaxed), pthread_self()) != 0;
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Joins every reader of which busy does not hold; true when none is left unjoined.
bool join_readers_unless(bool (*busy)(const ReaderThread&)) {
  bool all_joined = true;
  for (ReaderThread* reader : kReaders) {
    if (!busy(*reader)) join_reader(*reader);
    all_joined = all_joined && !reader->started;
  }
  return all_joined;
}

// A reader that the calling thread may wait for and that has not yet finished.
const ReaderThread* reader_to_wait_for() {
  for (const ReaderThread* reader : kReaders) {
    if (still_running(*reader) && !is_calling_thread(*reader)) return reader;
  }
  return nullptr;
}

}  // namespace

bool no_reader_running(const char* label) {
  for (const ReaderThread* reader : kReaders) {
    if (still_reading(*reader) || is_calling_thread(*reader)) {
      BTHW_LOG(kError, "%s: %s is still running!\n", label, reader->name);
      return false;
    }
  }
  return true;
}

bool start_reader(const char* label, ReaderThread& reader, void* (*body)(void*), void* argument) {
  // An ended reader may still be on its way out.
  join_ended_readers();
  request_stop(false);
  reader.link = bt_link_closes.load(std::memory_order_relaxed);
  reader.reading.store(true, std::memory_order_relaxed);
  reader.running.store(true, std::memory_order_relaxed);
  // Marked before the creation, which orders it before anything the thread does: the thread
  // itself reads the record when its callback closes the controller.
  reader.started = true;
  const int error = pthread_create(&reader.handle, nullptr, body, argument);
  if (error != 0) {
    reader.started = false;
    reader.reading.store(false, std::memory_order_relaxed);
    reader.running.store(false, std::memory_order_relaxed);
    BTHW_LOG(kError, "%s: Create %s fails error %d\n", label, reader.name, error);
  }
  return reader.started;
}

void begin_reader(ReaderThread& reader) {
  reader.self.store(pthread_self(), std::memory_order_relaxed);
}

void end_reading(ReaderThread& reader) { reader.reading.store(false, std::memory_order_release); }

void finish_reader(ReaderThread& reader) {
  end_reading(reader);
  reader.self.store(pthread_t{}, std::memory_order_relaxed);
  reader.running.store(false, std::memory_order_release);
}

void join_reader(ReaderThread& reader) {
  if (!reader.started || is_calling_thread(reader)) return;
  pthread_join(reader.handle, nullptr);
  reader.started = false;
}

bool on_reader_thread() {
  for (const ReaderThread* reader : kReaders) {
    if (is_calling_thread(*reader)) return true;
  }
  return false;
}

void request_readers_stop() {
  if (still_reading(bt_rx_thread) || still_reading(bt_inquiry_thread)) request_stop(true);
}

const ReaderThread* wait_for_readers() {
  const std::int64_t deadline = monotonic_ns() + kReaderEndWaitNs;
  while (reader_to_wait_for() != nullptr && monotonic_ns() < deadline) {
    const timespec pause = {0, kReaderEndPollNs};
    nanosleep(&pause, nullptr);
  }
  join_finished_readers();
  for (const ReaderThread* reader : kReaders) {
    if (still_reading(*reader) && !is_calling_thread(*reader)) return reader;
  }
  return nullptr;
}

bool join_ended_readers() { return join_readers_unless(still_reading); }

bool join_finished_readers() { return join_readers_unless(still_running); }

}  // namespace bthw::link
