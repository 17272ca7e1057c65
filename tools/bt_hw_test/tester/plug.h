// A plug program for the user's own instrument driver: started once per run, one JSON object
// per line on its stdin, one JSON answer per line on its stdout.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tester/tester.h"

namespace bthw::tool::tester {

// `program` is the argv, run without a shell; each request waits `timeout_s` for its answer.
// The program starts with the first request and gets {"request":"stop"} and the end of its
// stdin at stop(); one still running a second later is ended with SIGTERM, then SIGKILL.
std::unique_ptr<Tester> make_plug_tester(std::vector<std::string> program, double timeout_s,
                                         Trace trace, StopAsked stop = nullptr);

}  // namespace bthw::tool::tester
