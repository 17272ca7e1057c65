// A run refused before its first line: said on stderr, and with --json on stdout as well, as one
// line {"op":"error","exit_status":N,"errors":[...]}.
#pragma once

#include <string>
#include <vector>

namespace bthw::tool {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Whether refusals go to stdout too: --json among the words before "--".
void refuse_in_json(int argc, char** argv);

// The refusal on stdout with --json (its messages are already on stderr); returns `status`.
int refused(int status, const std::vector<std::string>& errors);
// A refusal said on stderr as ever, and on stdout with --json; returns `status`.
int refused(int status, const std::string& message);

}  // namespace bthw::tool
