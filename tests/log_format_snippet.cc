// Log calls as the library writes them, and (one at a time, by definition) the mistakes that
// must not compile: a conversion that does not fit its argument, at a call and in a table
// line, and a format the compiler cannot see.
#include "link/log.h"

void logs_well(const char* label, int error) {
  BTHW_LOG(kError, "%s: Send HCI reset command fails errno %d\n", label, error);
}
constexpr bthw::log::NumberLine kWellFormed =
    BTHW_NUMBER_LINE(kError, "%s: Receive command complete event fails errno %d\n");
void logs_from_a_table(const char* label, int error) { kWellFormed(label, error); }

#if defined(WRONG_CONVERSION)
void logs_badly(const char* label, int error) {
  BTHW_LOG(kError, "%s: Send HCI reset command fails errno %s\n", label, error);
}
#elif defined(WRONG_CONVERSION_IN_A_TABLE)
constexpr bthw::log::NumberLine kBadlyFormed = BTHW_NUMBER_LINE(kError, "%s: read %s bytes\n");
void logs_badly(const char* label) { kBadlyFormed(label, 3); }
#elif defined(MISSING_ARGUMENT)
void logs_badly(const char* label) { BTHW_LOG(kError, "%s: packet len %d\n", label); }
#elif defined(FORMAT_IN_A_VARIABLE)
void logs_badly(const char* label, const char* format) { BTHW_LOG(kError, format, label); }
#endif
