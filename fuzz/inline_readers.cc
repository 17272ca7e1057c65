// The library's reader threads run on the caller's thread, inside the call that starts them:
// linked with --wrap=pthread_create and --wrap=pthread_join into the targets built from the
// library's sources, so that an input costs no thread creation. The reader runs to its end
// before its start returns, which is one order the real thread may take too; any other start
// routine (the fuzzer's own threads) gets a thread as usual.
#include <pthread.h>

#include <atomic>

#include "testmode/traffic_monitor.h"

extern "C" void* BT_Inquiry_Thread(void* callback);

namespace {

// The handle given for a reader run inline, which its join then finds.
std::atomic<pthread_t> inline_handle{};

bool is_reader(void* (*body)(void*)) { return body == BT_Rx_Thread || body == BT_Inquiry_Thread; }

}  // namespace

extern "C" {
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                          void* argument);
int __real_pthread_join(pthread_t thread, void** result);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                          void* argument) {
  if (!is_reader(body)) return __real_pthread_create(thread, attributes, body, argument);
  *thread = pthread_self();
  inline_handle.store(*thread);
  body(argument);
  return 0;
}

int __wrap_pthread_join(pthread_t thread, void** result) {
  if (pthread_equal(thread, inline_handle.load()) == 0) return __real_pthread_join(thread, result);
  if (result != nullptr) *result = nullptr;
  return 0;
}
}
