// The whole station sequence with a pass/fail table: reset, the classic RF tests, an LE sweep,
// inquiry and test mode.
#pragma once

#include <cstdint>
#include <vector>

#include "operations.h"

namespace bthw::tool {

struct Step;
class Station;

struct SequenceArgs {
  double duration = 1.0;  // of each RF test
  std::vector<std::uint8_t> channels = {0, 19, 39};
  std::uint32_t power_level = 7;
  double test_mode_duration = 2.0;
  InquiryArgs inquiry;
  TxOnlyArgs tx_only;
  NonSignalRxArgs nonsignal_rx;
  std::uint8_t payload = 0;
};

// The steps of the sequence, in order.
std::vector<Step> sequence_steps(const SequenceArgs& args);

// Runs every step on the station, the controller left idle after a failed one; once the
// controller has answered nothing at all, the rest are skipped with that diagnosis. Returns the
// exit status.
int run_sequence(Tool& tool, Station& station, const SequenceArgs& args);

}  // namespace bthw::tool
