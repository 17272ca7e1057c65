// The help's footer.
#include "cli/help.h"

#include "cli/operation_options.h"
#include "controller/registry.h"

namespace bthw::tool {

// Builds the text that main sets as the footer of the help, by joining fixed raw strings with two
// pieces made at call time, operation_names() and operation_fields_help(). The second walks the
// registry's rows, so a row that gains JSON fields appears here without an edit. The common keys,
// the settings and the exit statuses are plain text instead: a change to any of them elsewhere has
// to be repeated here by hand.
std::string json_fields_help() {
  // Line breaks and leading blanks inside the raw strings are printed as they stand. The piece
  // starting with "  run:" needs the newline that ends each line of operation_fields_help(), and
  // its two blanks match that function's indent.
  return R"(
With --json every result is one JSON object on its own line:
  op       the subcommand: )" +
         operation_names() + R"(
           (plan and run print one line per judged step and a last line instead)
  ok       true when every library call of it succeeded
  error    why it failed (only when ok is false); skipped: true for a step not run
  the arguments sent, by the library's names (test_type, byte_7, bytes_13_14, channel, ...)
  duration_s, interrupted   controller seconds waited and whether Ctrl-C ended the wait
)" + operation_fields_help() +
         R"(  run: a last line with passed, failed, skipped

Every result also has status (passed, failed, aborted, skipped, unsupported), skipped,
error, diagnosis (what the controller's answer says about a failure), library_errors (the
library's ERROR lines while it ran) and idle_reads; a measured field not reached is null.
The first line is {"op":"station",...}: tool_version, library, transport, transport_from,
simulated, time_scale, started_utc and the controller's identity.

Numbers are decimal or 0x hex, seconds decimal (2, 0.5), the same in every setting: no
sign, blank or exponent. BTHW_TRANSPORT names the controller (the embedded simulator
by default); against the simulator, durations are in its time (BTHW_SIM_TIME_SCALE).
The library's log: its ERROR lines under a failed step by default; -v one decoded line per
HCI packet; -vv every line as logged, from the priority BTHW_LOG_LEVEL names (V D I W E F).
Ctrl-C, SIGTERM or SIGHUP stops the step running (test mode ends normally on Ctrl-C), then
the controller is reset; a second one leaves the controller as it is at once.
Exit status: 0 all succeeded, 1 a failure, 2 a usage error, 128 + signal when stopped;
plan and run: 0 PASS or MARGINAL, 1 FAIL, 3 ERROR (the unit could not be judged), 2 a
plan fault.)";
}

}  // namespace bthw::tool
