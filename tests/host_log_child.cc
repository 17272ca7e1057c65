// A process that logs through the host log stand-in and then ends in a chosen way, for the host
// log's tests:  host_log_child LINES THREADS ENDING
// Each of THREADS threads logs LINES DEBUG lines "thread T line N" with the tag "T" (N from 0);
// once all are joined the process ends by ENDING: return, exit, abort, segv (a write to a page
// it may not write), fatal (a fatal-priority message, then _exit), or kill (SIGKILL to itself).
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LINES THREADS return|exit|abort|segv|fatal|kill\n", argv[0]);
    return 2;
  }
  const long lines = std::strtol(argv[1], nullptr, 10);
  const long thread_count = std::strtol(argv[2], nullptr, 10);
  const char* const ending = argv[3];
  // A crash leaves no core file behind.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  std::vector<std::thread> threads;
  for (long t = 0; t < thread_count; ++t) {
    threads.emplace_back([t, lines] {
      for (long n = 0; n < lines; ++n) __android_log_print(3, "T", "thread %ld line %ld", t, n);
    });
  }
  for (auto& thread : threads) thread.join();

  if (std::strcmp(ending, "exit") == 0) std::exit(3);
  if (std::strcmp(ending, "abort") == 0) std::abort();
  if (std::strcmp(ending, "segv") == 0) {
    const long page = sysconf(_SC_PAGESIZE);
    void* const guarded = mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (guarded == MAP_FAILED) return 4;
    *static_cast<volatile int*>(guarded) = 1;
    return 5;
  }
  if (std::strcmp(ending, "fatal") == 0) {
    __android_log_print(7, "T", "fatal");
    _exit(0);
  }
  if (std::strcmp(ending, "kill") == 0) raise(SIGKILL);
  return 0;
}
