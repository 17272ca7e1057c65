// The sequence runs each step in turn and prints one table row per step as it ends.
#include "sequence.h"

#include <cstdio>
#include <functional>
#include <string>

#include "station.h"

namespace bthw::tool {

// Builds the ordered list of steps and runs them on the station one after another, printing each
// row as its step ends. Each step pairs an operation with a row name and a callable holding its
// own copy of the arguments, so the list does not depend on the caller's. Once the controller is
// found silent, that step's diagnosis is carried into the rows of the remaining steps, which are
// skipped.
std::vector<Step> sequence_steps(const SequenceArgs& args) {
  std::vector<Step> steps;
  const auto add = [&steps](const std::string& op, std::string name,
                            std::function<Result(Tool&)> run) {
    steps.push_back({op, std::move(name), commands_of(op), std::move(run)});
  };
  add("reset", "reset", [](Tool& tool) { return reset(tool); });
  add("tx-only", "tx-only", [args](Tool& tool) {
    // Works on a copy, so the shared duration replaces the one in the step's own arguments.
    TxOnlyArgs step = args.tx_only;
    step.duration = args.duration;
    return tx_only(tool, step);
  });
  add("nonsignal-rx", "nonsignal-rx", [args](Tool& tool) {
    NonSignalRxArgs step = args.nonsignal_rx;
    step.duration = args.duration;
    return nonsignal_rx(tool, step);
  });
  // Two steps per channel: the default 0, 19 and 39 give six, and eleven in the whole sequence.
  for (const std::uint8_t channel : args.channels) {
    add("le-tx", text("le-tx ch %u", channel), [args, channel](Tool& tool) {
      LeTxArgs step;
      step.payload = args.payload;
      step.channel = channel;
      step.duration = args.duration;
      return le_tx(tool, step);
    });
    add("le-rx", text("le-rx ch %u", channel), [args, channel](Tool& tool) {
      LeRxArgs step;
      step.channel = channel;
      step.duration = args.duration;
      return le_rx(tool, step);
    });
  }
  add("inquiry", "inquiry", [args](Tool& tool) { return inquiry(tool, args.inquiry); });
  add("test-mode", "test-mode", [args](Tool& tool) {
    TestModeArgs step;
    step.power_level = args.power_level;
    step.duration = args.test_mode_duration;
    return test_mode(tool, step);
  });
  return steps;
}

int run_sequence(Tool& tool, Station& station, const SequenceArgs& args) {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  tool.out.table_header();
  std::string silent_why;
  for (const auto& step : sequence_steps(args)) {
    Result result(step.op);
    if (!silent_why.empty()) {
      // Skipped steps still get a row, so the table lists the full sequence.
      result.name = step.name;
      result.skipped = true;
      result.error = "not run: the controller answers nothing";
      result.diagnosis = silent_why;
    } else {
      result = station.run(step);
    }
    tool.out.result(result);
    if (result.ok) {
      ++passed;
    } else if (result.skipped) {
      ++skipped;
    } else {
      ++failed;
    }
    // Every later step would wait out its timeout as this one did.
    if (!result.ok && !result.skipped && station.silent() && silent_why.empty()) {
      silent_why = result.diagnosis;
    }
  }
  station.finish();
  tool.out.table_footer(passed, failed, skipped);
  // A skipped step counts against the run as a failed one does.
  return failed == 0 && skipped == 0 ? 0 : 1;
}

}  // namespace bthw::tool
