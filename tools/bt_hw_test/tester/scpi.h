// An RF tester spoken to in SCPI over a raw TCP socket, through a profile that maps what the
// station needs to the instrument's lines: any tester model is a profile, no code.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tester/tester.h"

namespace bthw::tool::tester {

// A profile file (TOML), read and checked as a whole.
struct Profile {
  std::string path;
  std::string text;  // as read, for its SHA-256 in the record
  std::string identify = "*IDN?";
  std::vector<std::string> reset;
  std::string error_query;  // empty: none
  double timeout_s = 5;
  std::vector<std::string> tx_setup;
  std::string tx_trigger, tx_wait;
  std::vector<std::pair<std::string, std::string>> tx_queries;  // measurement, query
  std::vector<std::string> rx_setup;
  std::string rx_start, rx_wait;
};

// False with one message per fault, "FILE:LINE:COLUMN: what", in file order.
bool parse_profile(const std::string& text, const std::string& path, Profile& profile,
                   std::vector<std::string>& errors);
bool read_profile(const std::string& path, Profile& profile, std::vector<std::string>& errors);

// A line with its placeholders filled from `values` ("channel" -> "19"); every placeholder has
// been checked to have a value when the profile was read.
std::string fill(const std::string& line, const std::map<std::string, std::string>& values);

// "tcp:HOST:PORT" split and checked; false with the reason.
bool parse_tcp_address(const std::string& address, std::string& host, int& port,
                       std::string& error);

// One connection for the whole run, opened by identify(); `trace` sees every line sent and
// every answer.
std::unique_ptr<Tester> make_scpi_tester(const std::string& address, Profile profile, Trace trace,
                                         StopAsked stop = nullptr);

}  // namespace bthw::tool::tester
