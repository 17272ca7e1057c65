// The record.json reader given arbitrary text: refused with a reason or read, never a crash; a
// record read is written again without a throw, whatever bytes its strings hold.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "record/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bthw::record;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Record record;
  try {
    record = record_from_text(text);
  } catch (const Json::exception&) {
    return 0;  // not JSON, or a number JSON cannot hold
  } catch (const std::runtime_error&) {
    return 0;  // not a record
  }
  if (json_text(to_json(record)).empty()) __builtin_trap();
  return 0;
}
