// The simulated tester: coupled to the embedded simulated controller through the two functions
// the host transport exports for it (host/transport/sim_rf_tester.h), found with dlsym.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tester/tester.h"

namespace bthw::tool::tester {

// `wait` waits that many seconds of the simulator's time: the packets' air time. Null with the
// reason when the loaded transport has no simulated controller to couple to.
std::unique_ptr<Tester> make_sim_tester(std::function<void(double seconds)> wait, Trace trace,
                                        std::string& error);

}  // namespace bthw::tool::tester
