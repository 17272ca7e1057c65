// The platform log of a test binary: its own __android_log_print, which takes the log library's
// place for every caller in the process, formats each message into a fixed buffer and hands the
// line to the sink installed, or drops it when none is. The log capture, the soak run and the
// fuzz targets share it. The zero-heap test defines its own, which drops every line: a sink that
// records would allocate on the threads it counts. So do the benchmarks, whose log drops a line
// before formatting it or hands it to the host log, so that what they time is that path alone.
#pragma once

namespace logsink {

// Called for every message, on the thread that logs it, with the formatted text.
using Sink = void (*)(int priority, const char* tag, const char* text);

// Installs the sink (nullptr: drop every line); returns the one it replaces.
Sink install(Sink sink);

}  // namespace logsink
