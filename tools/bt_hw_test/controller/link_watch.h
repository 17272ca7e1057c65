// The controller's link as the library holds it, watched without reading from it: the
// descriptors its open made (a socket, a serial device) say when the other end hangs up, also
// while no reader of the library's runs (a transmitter test, an LE test).
#pragma once

#include <string>

namespace bthw::link_watch {

// Around HW_TEST_BT_init: what opened in between is the link.
void opening();
void opened();
// The library closed the controller: nothing is watched until the next open.
void closed();

// Whether a watched descriptor says that the other end has hung up or failed; `why` (when
// given) says how. False when nothing is watched (the embedded simulated controller).
bool gone(std::string* why = nullptr);

}  // namespace bthw::link_watch
