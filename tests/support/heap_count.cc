// Counting of heap allocations for the zero-heap test: the allocation functions, pthread_create,
// dlopen and dlclose interposed in the test binary.
//
// What is counted: each call of malloc, calloc, realloc, reallocarray, aligned_alloc,
// posix_memalign, memalign, valloc, pvalloc and of every replaceable operator new, made on the
// thread that calls an operation while that call runs, and on a thread the operation starts
// from the first instruction of the thread body to its return. Calls the library makes into
// libc and libstdc++ count as the library's, whatever allocates inside them, with these
// exceptions, during which counting pauses:
// - the vendor transport (the scripted fake allocates as it records), bracketed by its hooks;
// - the platform log (this binary's own __android_log_print) and the caller's inquiry callback;
// - pthread_create: libc's own bookkeeping for a new thread (its stack, its TLS vector); the
//   new thread's body is counted again, libc's start-up and exit around the body are not;
// - dlopen and dlclose, the dynamic loader's bookkeeping for HW_TEST_BT_init and _deinit.
// Not counted: frees, and whatever other threads do (the test's own).
//
// In an ordinary build the allocation functions are interposed here and forward to glibc's
// allocator. Under AddressSanitizer or ThreadSanitizer, which replace the allocator, the
// sanitizer's allocation hook counts instead; without that hook the test is skipped.
#include "heap_count.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BTHW_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BTHW_SANITIZED_ALLOCATOR 1
#endif

namespace {

// Whether allocations on this thread count now: set for an operation's call and for a thread
// body, cleared while a paused call runs. Plain thread-locals with constant initial values,
// which the allocation functions can read without allocating.
thread_local bool counting = false;
thread_local int paused = 0;

constexpr std::size_t kKeptSizes = 8;
std::atomic<int> allocations{0};
std::array<std::atomic<std::size_t>, kKeptSizes> sizes{};

void note(std::size_t size) {
  if (!counting || paused != 0) return;
  const int index = allocations.fetch_add(1, std::memory_order_relaxed);
  if (index < static_cast<int>(kKeptSizes)) {
    sizes[static_cast<std::size_t>(index)].store(size, std::memory_order_relaxed);
  }
}

void pause() { ++paused; }
void resume() { --paused; }

struct Paused {
  Paused() { pause(); }
  ~Paused() { resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

// The next definition of an interposed libc function: the sanitizer's interceptor where one
// runs, else libc's. Looking it up may allocate; callers look it up while paused.
template <typename Function>
Function next(const char* name, const char* interceptor) {
  void* found = dlsym(RTLD_DEFAULT, interceptor);
  if (found == nullptr) found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

// A thread started while counting, handed from pthread_create to the new thread.
struct Handoff {
  void* (*start)(void*);
  void* argument;
  std::atomic<bool> taken{false};
};

// Thread bodies that have returned, for a test to wait on.
std::mutex bodies_mutex;
std::condition_variable bodies_changed;
int bodies_finished = 0;

int finished_bodies() {
  const std::lock_guard lock(bodies_mutex);
  return bodies_finished;
}

bool wait_for_bodies(int count) {
  std::unique_lock lock(bodies_mutex);
  return bodies_changed.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return bodies_finished >= count; });
}

void* counted_body(void* raw) {
  auto* handoff = static_cast<Handoff*>(raw);
  void* (*start)(void*) = handoff->start;
  void* argument = handoff->argument;
  handoff->taken.store(true, std::memory_order_release);
  handoff->taken.notify_one();
  counting = true;
  void* result = start(argument);
  counting = false;
  {
    const std::lock_guard lock(bodies_mutex);
    ++bodies_finished;
  }
  bodies_changed.notify_all();
  return result;
}

bool sanitizer_hooks_installed();

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  Handoff handoff{start, argument};
  int result = 0;
  const bool counted_thread = counting;
  {
    const Paused paused_here;
    static const Create real = next<Create>("pthread_create", "__interceptor_pthread_create");
    if (!counted_thread) return real(thread, attributes, start, argument);
    result = real(thread, attributes, counted_body, &handoff);
  }
  if (result == 0) handoff.taken.wait(false, std::memory_order_acquire);
  return result;
}

void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  const Paused paused_here;
  static const Open real = next<Open>("dlopen", "__interceptor_dlopen");
  return real(file, mode);
}

int dlclose(void* handle) {
  using Close = int (*)(void*);
  const Paused paused_here;
  static const Close real = next<Close>("dlclose", "__interceptor_dlclose");
  return real(handle);
}

}  // extern "C"

#ifndef BTHW_SANITIZED_ALLOCATOR

// glibc's allocator under its own names.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);

void* malloc(std::size_t size) {
  note(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  if (pointer == nullptr || size != 0) note(size);
  return __libc_realloc(pointer, size);
}
void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, total);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void* valloc(std::size_t size) {
  note(size);
  return __libc_valloc(size);
}
void* pvalloc(std::size_t size) {
  note(size);
  return __libc_pvalloc(size);
}
}  // extern "C"

namespace {

void* new_memory(std::size_t size, std::size_t alignment, bool throwing) {
  note(size);
  void* pointer = alignment <= alignof(std::max_align_t) ? __libc_malloc(size == 0 ? 1 : size)
                                                         : __libc_memalign(alignment, size);
  if (pointer == nullptr && throwing) throw std::bad_alloc();
  return pointer;
}

constexpr std::size_t kDefaultAlignment = alignof(std::max_align_t);

}  // namespace

// Every replaceable allocating operator new; the library's operator delete frees with free().
void* operator new(std::size_t size) { return new_memory(size, kDefaultAlignment, true); }
void* operator new[](std::size_t size) { return new_memory(size, kDefaultAlignment, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return new_memory(size, kDefaultAlignment, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return new_memory(size, kDefaultAlignment, false);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return new_memory(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return new_memory(size, static_cast<std::size_t>(alignment), true);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_memory(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_memory(size, static_cast<std::size_t>(alignment), false);
}

namespace {
bool sanitizer_hooks_installed() { return true; }
}  // namespace

#else  // BTHW_SANITIZED_ALLOCATOR

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

void on_malloc(const volatile void*, std::size_t size) { note(size); }
void on_free(const volatile void*) {}

bool sanitizer_hooks_installed() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

}  // namespace

#endif  // BTHW_SANITIZED_ALLOCATOR

namespace heap_count {

void set_counting(bool on) { counting = on; }
void pause() { ++paused; }
void resume() { --paused; }
int allocations() { return ::allocations.load(); }
std::size_t size(int index) { return ::sizes[static_cast<std::size_t>(index)].load(); }
void forget() { ::allocations.store(0, std::memory_order_relaxed); }
std::string sizes() {
  std::string text;
  const int n = std::min(::allocations.load(), static_cast<int>(kKeptSizes));
  for (int i = 0; i < n; ++i) text += " " + std::to_string(size(i));
  return text;
}
bool available() { return sanitizer_hooks_installed(); }
int finished_bodies() { return ::finished_bodies(); }
bool wait_for_bodies(int count) { return ::wait_for_bodies(count); }

}  // namespace heap_count
