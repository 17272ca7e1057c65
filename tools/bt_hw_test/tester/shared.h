// A tester that several fixtures of a station share: each of their tool processes holds an
// exclusive lock on one file around every call it makes to the tester, or from hold() to
// release() around a step's calls, so that the tester serves one fixture at a time and the
// others wait for it, taking turns.
#pragma once

#include <memory>
#include <string>

#include "tester/tester.h"

namespace bthw::tool::tester {

// `tester` behind the lock on `lock_path` (created when missing). Waiting for the lock ends at
// a stop, as an error. Null with `error` when the lock file cannot be opened.
std::unique_ptr<Tester> shared_by_fixtures(std::unique_ptr<Tester> tester,
                                           const std::string& lock_path, StopAsked stop,
                                           std::string& error);

}  // namespace bthw::tool::tester
