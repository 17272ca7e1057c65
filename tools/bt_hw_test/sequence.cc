// The sequence runs each step in turn and prints one table row per step as it ends.
#include "sequence.h"

#include <cstdio>
#include <functional>
#include <string>

namespace bthw::tool {

int run_sequence(Tool& tool, const SequenceArgs& args) {
  struct Step {
    std::string op;
    std::string name;
    std::function<Result()> run;
  };
  std::vector<Step> steps;
  steps.push_back({"reset", "reset", [&] { return reset(tool); }});
  steps.push_back({"tx-only", "tx-only", [&] {
                     TxOnlyArgs step = args.tx_only;
                     step.duration = args.duration;
                     return tx_only(tool, step);
                   }});
  steps.push_back({"nonsignal-rx", "nonsignal-rx", [&] {
                     NonSignalRxArgs step = args.nonsignal_rx;
                     step.duration = args.duration;
                     return nonsignal_rx(tool, step);
                   }});
  for (const std::uint8_t channel : args.channels) {
    steps.push_back({"le-tx", text("le-tx ch %u", channel), [&tool, &args, channel] {
                       LeTxArgs step;
                       step.payload = args.payload;
                       step.channel = channel;
                       step.duration = args.duration;
                       return le_tx(tool, step);
                     }});
    steps.push_back({"le-rx", text("le-rx ch %u", channel), [&tool, &args, channel] {
                       LeRxArgs step;
                       step.channel = channel;
                       step.duration = args.duration;
                       return le_rx(tool, step);
                     }});
  }
  steps.push_back({"inquiry", "inquiry", [&] { return inquiry(tool, args.inquiry); }});
  steps.push_back({"test-mode", "test-mode", [&] {
                     TestModeArgs step;
                     step.power_level = args.power_level;
                     step.duration = args.test_mode_duration;
                     return test_mode(tool, step);
                   }});

  Controller controller(tool.api);
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  tool.out.table_header();
  const auto open = [&] {
    if (controller.open()) return true;
    tool.out.result(
        Result::failure("init", "HW_TEST_BT_init returned 0: the controller did not open"));
    ++failed;
    return false;
  };
  bool usable = open();
  for (const auto& step : steps) {
    if (!usable || tool.waiter.interrupted()) {
      Result result = Result::failure(
          step.op, tool.waiter.interrupted() ? "interrupted" : "controller not open", true);
      result.name = step.name;
      tool.out.result(result);
      ++skipped;
      continue;
    }
    Result result = step.run();
    result.name = step.name;
    tool.out.result(result);
    if (result.ok) {
      ++passed;
      continue;
    }
    ++failed;
    // A failed exchange may leave unread bytes behind, and a failed inquiry its thread: closing
    // the controller ends both, and the next step starts on a fresh open.
    controller.close();
    usable = open();
  }
  tool.out.table_footer(passed, failed, skipped);
  controller.close();
  return failed == 0 && skipped == 0 ? 0 : 1;
}

}  // namespace bthw::tool
