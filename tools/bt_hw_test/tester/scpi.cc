// SCPI over raw TCP: newline-terminated lines, one connection per run, the error query after
// every line, every query bounded by the profile's timeout.
#include "tester/scpi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace bthw::tool::tester {

namespace {

// `pattern` must hold one conversion for a double. With %g a frequency of 2440.0 becomes "2440"
// and 2402.5 stays "2402.5", where std::to_string would pad both with zeros. Text beyond 63
// characters is cut, still terminated.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// Faults with their places, in file order.
class Faults {
 public:
  // The path is kept only to prefix the messages that out() builds.
  explicit Faults(std::string path) : path_(std::move(path)) {}
  void add(const toml::source_region& where, const std::string& what) {
    faults_.push_back({where.begin.line, where.begin.column, what});
  }
  void add(const toml::node& node, const std::string& what) { add(node.source(), what); }
  bool ok() const { return faults_.empty(); }
  // Sections are checked in the parser's order, which need not be the file's, so the faults are
  // sorted by line and then column before they are appended. The sort is stable: two faults at one
  // place keep the order they were found in.
  void out(std::vector<std::string>& errors) {
    std::stable_sort(faults_.begin(), faults_.end(), [](const Fault& a, const Fault& b) {
      return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    for (const auto& fault : faults_) {
      errors.push_back(path_ + ":" + std::to_string(fault.line) + ":" +
                       std::to_string(fault.column) + ": " + fault.what);
    }
  }

 private:
  struct Fault {
    toml::source_index line, column;
    std::string what;
  };
  std::string path_;
  std::vector<Fault> faults_;
};

// The full vocabulary of placeholders. The sets in parse_profile() pick from it per section, so a
// new name has to be added both here and there: a name missing here is reported as unknown even if
// a section allows it.
constexpr const char* kPlaceholders[] = {"channel",   "frequency_mhz", "phy",    "packets",
                                         "power_dbm", "length",        "payload"};

std::string placeholder_list() {
  std::string out;
  for (const char* name : kPlaceholders)
    out += std::string(out.empty() ? "" : ", ") + "{" + name + "}";
  return out;
}

// Every {name} in the line is one of `allowed`.
void check_placeholders(Faults& faults, const toml::node& node, const std::string& line,
                        const std::set<std::string>& allowed, const std::string& section) {
  // One scan finds both kinds of unpaired brace. In "CONF {channel}" the { is at 5 and the } at
  // 13, so the name is the 7 characters from 6. An unpaired brace ends the scan, while a wrong
  // name is reported and the scan goes on.
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '}') {
      faults.add(node, "a } without its {; placeholders are " + placeholder_list());
      return;
    }
    if (line[at] != '{') continue;
    const std::size_t end = line.find('}', at);
    if (end == std::string::npos) {
      faults.add(node, "a { without its }; placeholders are " + placeholder_list());
      return;
    }
    const std::string name = line.substr(at + 1, end - at - 1);
    if (std::find(std::begin(kPlaceholders), std::end(kPlaceholders), name) ==
        std::end(kPlaceholders)) {
      faults.add(node, "unknown placeholder {" + name + "}; accepted: " + placeholder_list());
    } else if (!allowed.contains(name)) {
      std::string what = "{" + name;
      what += "} has no value in [";
      what += section;
      what += "]";
      faults.add(node, what);
    }
    // Continue after the closing brace; otherwise the loop would reach this } and report it as
    // unpaired.
    at = end;
  }
}

// A misspelt key would otherwise be ignored silently and its setting left at the default. The
// fault is placed at the key, not at its value, and the accepted names come out alphabetically
// because they are held in a std::set.
void known_keys(Faults& faults, const toml::table& table, const std::set<std::string>& keys,
                const std::string& where) {
  for (const auto& [key, node] : table) {
    if (keys.contains(std::string(key.str()))) continue;
    std::string accepted;
    for (const auto& k : keys) accepted += (accepted.empty() ? "" : ", ") + k;
    std::string what = "unknown key " + std::string(key.str());
    what += " in ";
    what += where;
    what += "; accepted: ";
    what += accepted;
    faults.add(key.source(), what);
  }
}

// nullopt stands both for an absent key and for a faulty one; only the second adds a fault. A line
// with a bad placeholder is still returned, which does no harm because parse_profile() fails once
// any fault is recorded.
std::optional<std::string> line_of(Faults& faults, const toml::table& table, const char* key,
                                   const std::set<std::string>& allowed,
                                   const std::string& section) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_string() || node->as_string()->get().empty()) {
    faults.add(*node, std::string(key) + " must be a line of SCPI, a non-empty string");
    return std::nullopt;
  }
  const std::string line = node->as_string()->get();
  // send_line() adds the line end itself. An embedded one would send two commands as one, and the
  // answers would no longer match the queries.
  if (line.find_first_of("\r\n") != std::string::npos) {
    faults.add(*node, std::string(key) + " must be one line, without a line end");
    return std::nullopt;
  }
  check_placeholders(faults, *node, line, allowed, section);
  return line;
}

// Accepts a single string as shorthand for an array of one. An absent key and an empty array both
// give no lines, without a fault.
std::vector<std::string> lines_of(Faults& faults, const toml::table& table, const char* key,
                                  const std::set<std::string>& allowed,
                                  const std::string& section) {
  std::vector<std::string> lines;
  const toml::node* node = table.get(key);
  if (node == nullptr) return lines;
  if (node->is_string()) {
    if (auto line = line_of(faults, table, key, allowed, section)) lines.push_back(*line);
    return lines;
  }
  if (!node->is_array()) {
    faults.add(*node, std::string(key) + " must be a line or an array of lines");
    return lines;
  }
  for (const auto& item : *node->as_array()) {
    if (!item.is_string() || item.as_string()->get().empty() ||
        item.as_string()->get().find_first_of("\r\n") != std::string::npos) {
      faults.add(item, std::string(key) + " holds lines of SCPI, each a non-empty string");
      // A bad item is skipped rather than ending the loop, so a single run reports the faults of
      // the later items too.
      continue;
    }
    check_placeholders(faults, item, item.as_string()->get(), allowed, section);
    lines.push_back(item.as_string()->get());
  }
  return lines;
}

// nullptr means the table is absent or is not a table. A caller that must tell the two apart looks
// the name up again, as parse_profile() does for [instrument].
const toml::table* section_of(Faults& faults, const toml::table& root, const char* name) {
  const toml::node* node = root.get(name);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) {
    faults.add(*node, std::string("[") + name + "] must be a table");
    return nullptr;
  }
  return node->as_table();
}

bool valid_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// Expects a freshly constructed Profile: absent keys leave its defaults in place, and tx_queries
// is appended to, not replaced. Apart from a TOML syntax error, faults are collected and reported
// together at the end. On false the profile may be partly filled and must not be used.
bool parse_profile(const std::string& text, const std::string& path, Profile& profile,
                   std::vector<std::string>& errors) {
  profile.path = path;
  profile.text = text;
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    // After a syntax error there is no tree to check, so this is the only message given.
    const auto& where = error.source().begin;
    errors.push_back(path + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) +
                     ": " + std::string(error.description()));
    return false;
  }
  Faults faults(path);
  known_keys(faults, root, {"instrument", "measure_tx", "send_packets"}, "the profile");
  // These sets must stay in step with the value maps built in measure_tx() and send_packets(). A
  // name allowed here without a value there passes the profile check and fails only during the
  // run. The [instrument] lines are sent without filling, so they allow no placeholder.
  const std::set<std::string> none;
  const std::set<std::string> tx = {"channel", "frequency_mhz", "phy", "length", "payload"};
  const std::set<std::string> rx = {"channel",   "frequency_mhz", "phy",    "packets",
                                    "power_dbm", "length",        "payload"};
  if (const toml::table* instrument = section_of(faults, root, "instrument")) {
    known_keys(faults, *instrument, {"identify", "reset", "error_query", "timeout_s"},
               "[instrument]");
    if (auto line = line_of(faults, *instrument, "identify", none, "instrument")) {
      profile.identify = *line;
    }
    profile.reset = lines_of(faults, *instrument, "reset", none, "instrument");
    if (auto line = line_of(faults, *instrument, "error_query", none, "instrument")) {
      profile.error_query = *line;
    }
    if (const toml::node* timeout = instrument->get("timeout_s")) {
      const auto value = timeout->value<double>();
      // An integer such as 5 is accepted as well as 5.0. The test is written as !(value > 0) so
      // that NaN, for which each comparison is false, is refused too; infinity fails the upper
      // limit.
      if (!timeout->is_number() || !value || !(*value > 0) || *value > 3600) {
        faults.add(*timeout, "timeout_s must be a number of seconds above 0, at most 3600");
      } else {
        profile.timeout_s = *value;
      }
    }
  } else if (root.get("instrument") == nullptr) {
    faults.add(root.source(), "no [instrument] table: identify, reset, error_query, timeout_s");
  }
  if (const toml::table* measure = section_of(faults, root, "measure_tx")) {
    known_keys(faults, *measure, {"setup", "trigger", "wait", "queries"}, "[measure_tx]");
    profile.tx_setup = lines_of(faults, *measure, "setup", tx, "measure_tx");
    if (auto line = line_of(faults, *measure, "trigger", tx, "measure_tx"))
      profile.tx_trigger = *line;
    if (auto line = line_of(faults, *measure, "wait", tx, "measure_tx")) profile.tx_wait = *line;
    if (const toml::node* queries = measure->get("queries")) {
      if (!queries->is_table()) {
        faults.add(*queries, "[measure_tx.queries] must be a table of measurement = query");
      } else {
        // In file order: a table iterates by key.
        std::vector<std::pair<const toml::key*, const toml::node*>> ordered;
        for (const auto& [key, node] : *queries->as_table()) ordered.emplace_back(&key, &node);
        // This order is visible at run time: measure_tx() sends the queries and appends their
        // results in the order of tx_queries.
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
          const auto& x = a.first->source().begin;
          const auto& y = b.first->source().begin;
          return x.line != y.line ? x.line < y.line : x.column < y.column;
        });
        for (const auto& [key_of, node_of] : ordered) {
          static_cast<void>(node_of);
          const toml::key& key = *key_of;
          const std::string name(key.str());
          if (!valid_name(name)) {
            faults.add(key.source(),
                       "measurement " + name + " must be lower-case letters, digits and _");
          }
          // The query is checked even when its name was refused, so both faults show up in one
          // run.
          if (auto line =
                  line_of(faults, *queries->as_table(), name.c_str(), tx, "measure_tx.queries")) {
            profile.tx_queries.emplace_back(name, *line);
          }
        }
      }
    }
  }
  if (const toml::table* send = section_of(faults, root, "send_packets")) {
    known_keys(faults, *send, {"setup", "start", "wait"}, "[send_packets]");
    profile.rx_setup = lines_of(faults, *send, "setup", rx, "send_packets");
    if (auto line = line_of(faults, *send, "start", rx, "send_packets")) profile.rx_start = *line;
    if (auto line = line_of(faults, *send, "wait", rx, "send_packets")) profile.rx_wait = *line;
  }
  if (!faults.ok()) {
    faults.out(errors);
    return false;
  }
  return true;
}

// The bytes are read unchanged, because the profile keeps the text for its hash as well as for
// parsing.
bool read_profile(const std::string& path, Profile& profile, std::vector<std::string>& errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors.push_back(path + ": the tester's profile cannot be read: " + std::strerror(errno));
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse_profile(text.str(), path, profile, errors);
}

// A placeholder without a value is copied with its braces, and known() relies on that to find it.
// With channel = 19, "CH {channel},{phy}" becomes "CH 19,{phy}" if phy is missing. Inserted values
// are not scanned again, and a { that is never closed is copied as it is.
std::string fill(const std::string& line, const std::map<std::string, std::string>& values) {
  std::string out;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const std::size_t end = line[at] == '{' ? line.find('}', at) : std::string::npos;
    if (end == std::string::npos) {
      out += line[at];
      continue;
    }
    const auto found = values.find(line.substr(at + 1, end - at - 1));
    out += found == values.end() ? line.substr(at, end - at + 1) : found->second;
    at = end;
  }
  return out;
}

// `host` and `port` may already be written when a later check fails, so use them only after true.
bool parse_tcp_address(const std::string& address, std::string& host, int& port,
                       std::string& error) {
  const std::string form = "the tester's address is tcp:HOST:PORT (5025 by convention)";
  if (address.rfind("tcp:", 0) != 0) {
    error = "'" + address + "': " + form;
    return false;
  }
  const std::string rest = address.substr(4);
  // The last colon separates the port, because an IPv6 host has colons of its own. The brackets
  // around such a host are taken off below, since getaddrinfo() expects it bare.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "'" + address + "': no host; " + form;
    return false;
  }
  host = rest.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string digits = rest.substr(colon + 1);
  // At most five digits keeps the number within 99999, so atoi() cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    error = "'" + address + "': the port must be a number from 1 to 65535";
    return false;
  }
  port = std::atoi(digits.c_str());
  if (port < 1 || port > 65535) {
    error = "'" + address + "': the port must be a number from 1 to 65535";
    return false;
  }
  // Catches a pasted URL or path here, with a clear message, instead of as a failed name lookup
  // later.
  if (host.find_first_of(" \t/\\") != std::string::npos) {
    error = "'" + address + "': '" + host + "' is not a host name or address";
    return false;
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// identify() must come first, as it is the only method that connects. The others write to that
// connection through command() and query(), which follow each line with the profile's error query.
// A transport failure or timeout closes the socket, and later lines then fail with "not connected"
// until identify() is called again. An error reported by the instrument leaves the socket open.
class ScpiTester final : public Tester {
 public:
  ScpiTester(std::string address, Profile profile, Trace trace, StopAsked stop)
      : address_(std::move(address)),
        profile_(std::move(profile)),
        trace_(std::move(trace)),
        stop_(std::move(stop)) {}
  // The class is final, so this virtual call resolves to the stop() below. It does nothing when
  // the socket is already closed.
  ~ScpiTester() override { stop(); }

  const char* kind() const override { return "scpi"; }

  bool identify(std::string& identity, std::string& error) override {
    if (!connect(error)) return false;
    std::string answer;
    if (!query(profile_.identify, answer, error)) return false;
    identity = answer;
    return true;
  }

  bool reset(std::string& error) override {
    // Stops at the first line that fails. An empty list succeeds without sending anything.
    for (const auto& line : profile_.reset) {
      if (!command(line, error)) return false;
    }
    return true;
  }

  // Sends the setup lines, the trigger, the wait query and then one query per measurement,
  // stopping at the first failure. Results read before a failure stay in `measured`, so the caller
  // must go by the return value.
  bool measure_tx(const TxFacts& facts, Measurements& measured, std::string& error) override {
    if (profile_.tx_queries.empty()) {
      error = name() + ": the profile " + profile_.path + " has no [measure_tx.queries]";
      return false;
    }
    std::map<std::string, std::string> values = {{"phy", facts.phy},
                                                 {"length", std::to_string(facts.length)},
                                                 {"payload", std::to_string(facts.payload)}};
    // Without a channel these two stay out of the map, and known() then refuses a line that uses
    // them instead of sending it with braces in it.
    if (facts.channel) {
      values["channel"] = std::to_string(*facts.channel);
      values["frequency_mhz"] = format("%g", facts.frequency_mhz);
    }
    std::vector<std::string> lines = profile_.tx_setup;
    if (!profile_.tx_trigger.empty()) lines.push_back(profile_.tx_trigger);
    for (const auto& line : lines) {
      // known() runs before the line goes out, so a line with an unfilled placeholder never
      // reaches the instrument; the lines before it have already been sent.
      if (!known(line, values, facts.op, error) || !command(fill(line, values), error))
        return false;
    }
    if (!profile_.tx_wait.empty() && !wait_done(fill(profile_.tx_wait, values), error))
      return false;
    for (const auto& [measurement, line] : profile_.tx_queries) {
      if (!known(line, values, facts.op, error)) return false;
      std::string answer;
      const std::string sent = fill(line, values);
      if (!query(sent, answer, error)) return false;
      char* end = nullptr;
      const double value = std::strtod(answer.c_str(), &end);
      // The whole answer must be one finite number. "-3.2" passes, "-3.2 dBm" fails because
      // strtod() stops before the unit, and "nan" and "inf" fail isfinite().
      if (answer.empty() || end == answer.c_str() || *end != '\0' || !std::isfinite(value)) {
        error = name() + ": " + sent;
        error += " answered '";
        error += answer;
        error += "', not one number (for ";
        error += measurement;
        error += ")";
        return false;
      }
      measured.emplace_back(measurement, value);
    }
    return true;
  }

  // Sends the setup lines and the start line, then waits if the profile has a wait query. Without
  // one it returns as soon as the start line is accepted.
  bool send_packets(const SendOrder& order, std::uint64_t& sent, std::string& error) override {
    if (profile_.rx_start.empty()) {
      error = name() + ": the profile " + profile_.path + " has no [send_packets] start";
      return false;
    }
    std::map<std::string, std::string> values = {{"phy", order.phy},
                                                 {"packets", std::to_string(order.packets)},
                                                 {"power_dbm", format("%g", order.power_dbm)},
                                                 {"length", std::to_string(order.length)},
                                                 {"payload", std::to_string(order.payload)}};
    if (order.channel) {
      values["channel"] = std::to_string(*order.channel);
      values["frequency_mhz"] = format("%g", order.frequency_mhz);
    }
    std::vector<std::string> lines = profile_.rx_setup;
    lines.push_back(profile_.rx_start);
    for (const auto& line : lines) {
      if (!known(line, values, order.op, error) || !command(fill(line, values), error))
        return false;
    }
    if (!profile_.rx_wait.empty()) {
      // The tester answers once it has sent them all: the packets' air time and the timeout.
      air_s_ = static_cast<double>(order.packets) * order.packet_interval_s;
      const bool done = wait_done(fill(profile_.rx_wait, values), error);
      // Cleared before the result is looked at, so that a failed wait does not leave the longer
      // timeout on later queries.
      air_s_ = 0;
      if (!done) return false;
    }
    // This is the number ordered; no count is read back from the instrument.
    sent = order.packets;
    return true;
  }

  void stop() override {
    if (fd_ >= 0) {
      close(fd_);
      // -1 marks the socket as closed; connect() and send_line() test for it.
      fd_ = -1;
    }
  }

 private:
  std::string name() const { return "tester scpi " + address_; }

  // Whether every placeholder of the line has a value for this step.
  bool known(const std::string& line, const std::map<std::string, std::string>& values,
             const std::string& op, std::string& error) {
    // fill() leaves an unfilled placeholder in braces, so a { in the result is the first one
    // without a value, and the message names it.
    const std::string filled = fill(line, values);
    const std::size_t open = filled.find('{');
    if (open == std::string::npos) return true;
    const std::size_t end = filled.find('}', open);
    error = name() + ": " + filled.substr(open, end - open + 1) + " in '" + line +
            "' has no value for " + op;
    return false;
  }

  // Tries the resolved addresses in turn until one connects. The socket is non-blocking, so
  // poll_for() can bound the wait and see a stop request, which a blocking connect() would not
  // allow.
  bool connect(std::string& error) {
    if (fd_ >= 0) return true;
    std::string host;
    int port = 0;
    if (!parse_tcp_address(address_, host, port, error)) {
      error = "tester scpi: " + error;
      return false;
    }
    addrinfo hints{};
    // Let the lookup return IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
      error = name() + ": " + host + " is not known (" + gai_strerror(resolved) +
              "): check the tester's address";
      return false;
    }
    // Overwritten by each failed attempt, so the message gives the reason of the last address
    // tried.
    int last = ECONNREFUSED;
    for (addrinfo* at = found; at != nullptr && fd_ < 0; at = at->ai_next) {
      const int fd =
          socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
      if (fd < 0) {
        last = errno;
        continue;
      }
      // EINPROGRESS is the normal result for a non-blocking socket: the connection is still being
      // made.
      if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
        last = errno;
        close(fd);
        continue;
      }
      pollfd ready{fd, POLLOUT, 0};
      const int waited = poll_for(ready);
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (waited <= 0) {
        last = waited == 0 ? ETIMEDOUT : errno;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) {
        last = so_error != 0 ? so_error : errno;
      } else {
        fd_ = fd;
        const int on = 1;
        // Lines are short and follow one another closely, so they are sent at once instead of
        // being held back to be merged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // fd_ now owns the socket, and the break skips the close() meant for failed attempts.
        break;
      }
      close(fd);
    }
    freeaddrinfo(found);
    if (fd_ < 0) {
      error = name() + ": " +
              (last == ECONNREFUSED ? std::string("connection refused")
               : last == ETIMEDOUT  ? format("no connection within %g s", profile_.timeout_s)
                                    : std::string(std::strerror(last))) +
              ": check that the tester is on and reachable and that its SCPI socket listens at " +
              address_;
      return false;
    }
    return true;
  }

  // poll() within the timeout: 0 when it ran out, kStopped when a stop was asked for.
  static constexpr int kStopped = -2;
  // Waits in slices of at most kStopPollMs so that a stop request is noticed during a long wait.
  // Each call starts a new deadline: it bounds one wait for the socket, not a whole exchange. A
  // negative result other than kStopped is poll()'s own failure, with errno set.
  int poll_for(pollfd& ready) {
    const auto until = Clock::now() + std::chrono::duration<double>(profile_.timeout_s + air_s_);
    for (;;) {
      if (stop_ && stop_()) return kStopped;
      // Rounded up, so a remainder below one millisecond still waits 1 ms instead of counting as
      // run out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return 0;
      const int got = poll(&ready, 1, static_cast<int>(std::min<long long>(left, kStopPollMs)));
      // A slice that ends without an event is not yet a timeout while more than one slice was
      // left.
      if ((got < 0 && errno == EINTR) || (got == 0 && left > kStopPollMs)) continue;
      return got;
    }
  }

  bool send_line(const std::string& line, std::string& error) {
    if (fd_ < 0) {
      error = name() + ": not connected";
      return false;
    }
    if (trace_) trace_("> " + line);
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send() may take only part of the line, so the loop continues from `done`. MSG_NOSIGNAL
      // turns a connection closed by the peer into an error return instead of a SIGPIPE that would
      // end the process.
      const ssize_t wrote = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (wrote > 0) {
        done += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd ready{fd_, POLLOUT, 0};
        if (poll_for(ready) > 0) continue;
      }
      error = name() + ": sending '" + line +
              "' failed: " + (wrote < 0 ? std::strerror(errno) : "the tester takes nothing") +
              ": check the tester's connection";
      // Part of the line may already be out, and anything sent next would be joined to it, so the
      // connection is given up.
      stop();
      return false;
    }
    return true;
  }

  // Returns one line without its line end. `asked` is used only in the messages.
  bool read_line(const std::string& asked, std::string& answer, std::string& error) {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        answer = pending_.substr(0, end);
        // What follows the line end stays for the next call: from "19\n+0" this call returns "19"
        // and "+0" waits for the rest of its line.
        pending_.erase(0, end + 1);
        if (!answer.empty() && answer.back() == '\r') answer.pop_back();
        if (trace_) trace_("< " + answer);
        return true;
      }
      pollfd ready{fd_, POLLIN, 0};
      const int waited = poll_for(ready);
      if (waited == kStopped) {
        error = name() + ": interrupted waiting for the answer to " + asked;
        stop();
        return false;
      }
      if (waited == 0) {
        error = name() + ": no answer to " + asked +
                format(" within %g s", profile_.timeout_s + air_s_) +
                ": check that the tester is on, speaks SCPI over raw TCP and knows the query";
        // An answer that came late would be taken for the answer to the next query, so the
        // connection is not kept after a timeout.
        stop();
        return false;
      }
      char buffer[4096];
      // When poll() failed, recv() is skipped and its errno is handled by the same tests as a
      // failed recv(). A result of 0 from recv() means the peer closed the connection.
      const ssize_t got = waited > 0 ? recv(fd_, buffer, sizeof buffer, 0) : -1;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        error = name() + ": the tester closed the connection waiting for the answer to " + asked +
                (got < 0 ? std::string(" (") + std::strerror(errno) + ")" : "") +
                ": check the tester";
        stop();
        return false;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
      // The limit is 1048576 bytes; it keeps a peer that never ends its line from filling memory.
      if (pending_.size() > 1 << 20) {
        error = name() + ": an answer to " + asked + " longer than 1 MiB without a line end";
        stop();
        return false;
      }
    }
  }

  // The error query after a line: an answer not starting with 0 (or +0) is the tester's error.
  bool check_errors(const std::string& line, std::string& error) {
    if (profile_.error_query.empty()) return true;
    std::string answer;
    // Uses send_line() and read_line() directly, since query() would call this function again
    // without end.
    if (!send_line(profile_.error_query, error) ||
        !read_line(profile_.error_query, answer, error)) {
      return false;
    }
    std::size_t at = answer.find_first_not_of(" \t");
    if (at != std::string::npos && answer[at] == '+') ++at;
    // The digit after the 0 matters: '+0,"No error"' and "0" mean no error, but "05" does not.
    // "-113" fails at its sign, and an empty answer counts as an error too.
    const bool none =
        at != std::string::npos && answer[at] == '0' &&
        (at + 1 == answer.size() || !std::isdigit(static_cast<unsigned char>(answer[at + 1])));
    if (!none) {
      error = name() + ": '" + line + "' failed: " + profile_.error_query + " answered '" + answer +
              "'";
      return false;
    }
    return true;
  }

  bool command(const std::string& line, std::string& error) {
    return send_line(line, error) && check_errors(line, error);
  }

  // The answer is read before the error query is sent. Both answers arrive on one stream, so
  // reading them in another order would swap them.
  bool query(const std::string& line, std::string& answer, std::string& error) {
    return send_line(line, error) && read_line(line, answer, error) && check_errors(line, error);
  }

  bool wait_done(const std::string& line, std::string& error) {
    std::string answer;
    if (!query(line, answer, error)) return false;
    // The blank test must come first: for an empty answer the position is npos, and substr() would
    // throw. Otherwise the text after leading blanks must be exactly "1", which is what *OPC?
    // answers; "+1" or a trailing space is refused.
    if (answer.find_first_not_of(" \t") == std::string::npos ||
        answer.substr(answer.find_first_not_of(" \t")) != "1") {
      error = name() + ": " + line + " answered '" + answer + "', not 1";
      return false;
    }
    return true;
  }

  std::string address_;
  Profile profile_;
  Trace trace_;
  // May be empty, so poll_for() tests it before calling it.
  StopAsked stop_;
  double air_s_ = 0;  // added to the timeout while the tester sends its packets
  int fd_ = -1;
  // Bytes received after the last line that read_line() returned.
  std::string pending_;
};

}  // namespace

// Nothing is opened or checked here; a malformed address is first reported by identify().
std::unique_ptr<Tester> make_scpi_tester(const std::string& address, Profile profile, Trace trace,
                                         StopAsked stop) {
  return std::make_unique<ScpiTester>(address, std::move(profile), std::move(trace),
                                      std::move(stop));
}

}  // namespace bthw::tool::tester
