// Refusals, and whether --json asked for them on stdout.
#include "cli/refusal.h"

#include <cstdio>
#include <cstring>

#include "record/files.h"
#include "record/visible.h"
#include "views/lines.h"

namespace bthw::tool {

namespace {

bool g_json_asked = false;

}  // namespace

void refuse_in_json(int argc, char** argv) {
  // The raw words are scanned, not parsed options, so a command line the parser rejects can still
  // be answered in JSON.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) g_json_asked = true;
  }
}

int refused(int status, const std::vector<std::string>& errors) {
  if (g_json_asked) {
    const bthw::tool::Json line = {{"op", "error"}, {"exit_status", status}, {"errors", errors}};
    std::printf("%s\n", bthw::record::json_text(line).c_str());
    std::fflush(stdout);
  }
  return status;
}

int refused(int status, const std::string& message) {
  // Only stderr gets the visible form; the JSON line carries the message itself.
  std::fprintf(stderr, "bt-hw-test: %s\n", bthw::record::visible(message).c_str());
  // The explicit vector selects the overload above; a plain string would call this one again
  // without end.
  return refused(status, std::vector<std::string>{message});
}

}  // namespace bthw::tool
