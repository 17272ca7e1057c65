// Counting of the heap allocations made on threads that count: the thread that set counting
// and the threads it starts while counting, from the first instruction of their body to its
// return. Linked into a test binary, it interposes the allocation functions (or, under a
// sanitizer that replaces the allocator, installs the sanitizer's allocation hook).
#pragma once

#include <cstddef>
#include <string>

namespace heap_count {

// Counting on the calling thread starts or stops.
void set_counting(bool on);
// Counting pauses on the calling thread until as many resumes as pauses have come.
void pause();
void resume();
struct Paused {
  Paused() { pause(); }
  ~Paused() { resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

// Allocations counted since the last forget, and the sizes of the first eight (" 24 16").
int allocations();
std::size_t size(int index);
std::string sizes();
void forget();

// False where a sanitizer replaces the allocator and offers no hook: nothing can be counted.
bool available();

// Counted thread bodies that have returned, and a wait of up to 5 s for count of them.
int finished_bodies();
bool wait_for_bodies(int count);

}  // namespace heap_count
