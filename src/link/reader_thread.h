// Starting, refusing, stopping and joining the reader threads. Two readers on one link would
// split each other's packets, so one is started only while no other still reads.
#pragma once

#include "link/state.h"

namespace bthw::link {

// True while no reader thread still reads and the caller is none of them; otherwise one ERROR
// line under the label. A call from the inquiry's callback is refused so: its thread has not
// ended until the callback has returned.
bool no_reader_running(const char* label);

// Once no_reader_running has passed: joins the readers that have ended, clears the stop flag
// and creates the thread. A failed creation is one ERROR line under the label and false; the
// record keeps whether the creation succeeded, so that nothing joins a thread never created.
bool start_reader(const char* label, ReaderThread& reader, void* (*body)(void*), void* argument);

// The thread's own marks: from begin_reader on, calls it makes are known to come from it;
// after end_reading it calls the vendor library no more; finish_reader is its last word, once
// it calls the caller's function no more.
void begin_reader(ReaderThread& reader);
void end_reading(ReaderThread& reader);
void finish_reader(ReaderThread& reader);

// Waits for the reader's end, when one was started and not yet joined, unless the calling
// thread is that reader.
void join_reader(ReaderThread& reader);

// True when the calling thread is a reader thread (the inquiry's callback runs on one).
bool on_reader_thread();

// For closing the controller: sets the stop flag when a reader still reads.
void request_readers_stop();
// Waits until every reader other than the calling thread has finished, for at most about a
// second, and joins those that have. Returns a reader that still reads after that, or null: one
// that only runs on (the inquiry's callback at its completion line) reads no more.
const ReaderThread* wait_for_readers();
// Joins the readers that have ended reading, waiting for one whose callback still runs; true
// when no reader is left unjoined (the calling reader, if any, counts as left).
bool join_ended_readers();
// Joins the readers that have finished, without waiting for any; true when no reader is left
// unjoined (the calling reader, if any, counts as left).
bool join_finished_readers();

}  // namespace bthw::link
