// The benchmarks' platform log: the binary's own __android_log_print, which takes the log
// library's place for the library too. It drops every message unless told to hand them to
// the host log stand-in.
#pragma once

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace bench {

// While on, messages go to the host log stand-in's __android_log_vprint, with its stderr sent
// to /dev/null; off (the default) they are dropped at once.
void set_host_log(bool on);

}  // namespace bench
