// The platform log of a test binary: its own __android_log_print, which takes the log library's
// place for every caller in the process, formats each message into a fixed buffer and hands the
// line to the sink installed, or drops it when none is. The log capture, the soak run and the
// fuzz targets share it; the zero-heap test and the benchmarks define their own, one that must
// not allocate and one whose cost is what is measured.
#pragma once

namespace logsink {

// Called for every message, on the thread that logs it, with the formatted text.
using Sink = void (*)(int priority, const char* tag, const char* text);

// Installs the sink (nullptr: drop every line); returns the one it replaces.
Sink install(Sink sink);

}  // namespace logsink
