// The records of the reader threads, kept by the caller's thread.
#include "link/reader_thread.h"

#include "link/log.h"

namespace bthw::link {
namespace {

bool still_reading(const ReaderThread& reader) {
  return reader.reading.load(std::memory_order_acquire);
}

}  // namespace

bool no_reader_running(const char* label) {
  for (const ReaderThread* reader : {&bt_rx_thread, &bt_inquiry_thread}) {
    if (still_reading(*reader)) {
      log::print(log::Priority::kError, "%s: %s is still running!\n", label, reader->name);
      return false;
    }
  }
  return true;
}

bool start_reader(const char* label, ReaderThread& reader, void* (*body)(void*), void* argument) {
  // An ended reader may still be on its way out and set the stop flag as it goes.
  join_readers();
  request_stop(false);
  reader.reading.store(true, std::memory_order_relaxed);
  const int error = pthread_create(&reader.handle, nullptr, body, argument);
  reader.started = error == 0;
  if (!reader.started) {
    reader.reading.store(false, std::memory_order_relaxed);
    log::print(log::Priority::kError, "%s: Create %s fails error %d\n", label, reader.name, error);
  }
  return reader.started;
}

void join_reader(ReaderThread& reader) {
  if (!reader.started) return;
  pthread_join(reader.handle, nullptr);
  reader.started = false;
}

void request_readers_stop() {
  if (still_reading(bt_rx_thread) || still_reading(bt_inquiry_thread)) request_stop(true);
}

void join_readers() {
  join_reader(bt_rx_thread);
  join_reader(bt_inquiry_thread);
}

}  // namespace bthw::link
