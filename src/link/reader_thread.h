// Starting, refusing, stopping and joining the reader threads. Two readers on one link would
// split each other's packets, so one is started only while no other still reads.
#pragma once

#include "link/state.h"

namespace bthw::link {

// True while no reader thread still reads; otherwise one ERROR line under the label.
bool no_reader_running(const char* label);

// Once no_reader_running has passed: joins the readers that have ended, clears the stop flag
// and creates the thread. A failed creation is one ERROR line under the label and false; the
// record keeps whether the creation succeeded, so that nothing joins a thread never created.
bool start_reader(const char* label, ReaderThread& reader, void* (*body)(void*), void* argument);

// Waits for the reader's end, when one was started and not yet joined.
void join_reader(ReaderThread& reader);

// For closing the controller: sets the stop flag when a reader still reads.
void request_readers_stop();
// Joins both readers, when started.
void join_readers();

}  // namespace bthw::link
