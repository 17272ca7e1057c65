// Parsing of BTHW_TRANSPORT and the variables beside it.
#include "settings.h"

#include <sys/un.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "serial_rates.h"
#include "sim_scenarios.h"

namespace bthw::transport {
namespace {

// hciN numbers the kernel hands out; 65535 means no controller at all.
constexpr std::uint16_t kLastDevice = 0xfffe;

// One hour. Both ends of the range 1 to 3600000 ms are accepted by read_settings().
constexpr std::int64_t kLongestTimeoutMs = 3'600'000;
// From ten thousand times faster to a thousand times slower: at either end an hour of real time
// stays far inside the simulated clock's 64-bit microseconds.
constexpr double kSmallestTimeScale = 0.0001;
// Worked at the fast end: 3600 real seconds / 0.0001 = 36,000,000 simulated seconds, or 3.6e13 us,
// against a signed 64-bit limit near 9.2e18. At this end the same hour is 3.6 simulated seconds.
constexpr double kLargestTimeScale = 1000.0;

std::string scenario_names() {
  std::string names;
  for (const sim::Scenario& scenario : sim::scenarios()) {
    if (!names.empty()) names += ", ";
    names += scenario.name;
  }
  return names;
}

// The one number syntax of every setting, as of the tool's options: an integer is decimal or
// 0x hex, a fraction decimal digits with one point; no sign, blank, exponent or hex fraction.
template <typename Integer>
bool parse_number(std::string_view text, Integer& value) {
  int base = 10;
  // The size test leaves a bare "0x" in base 10, where the scan stops at the x and the text is
  // refused. A leading zero alone does not change the base: "010" is ten.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // Tested after the prefix is gone, so that "0x-5" is refused as well as "-5"; from_chars would
  // take a minus for a signed Integer.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Both halves matter: the error catches a value too large for Integer (65536 for a 16-bit port),
  // the end pointer catches trailing text. "12x" is refused but has already stored 12, so callers
  // use value only after true.
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_fraction(std::string_view text, double& value) {
  // Letters have to be stopped here: from_chars also reads "nan", and a NaN would pass the
  // callers' range tests, since each comparison with it is false. With no minus sign allowed,
  // callers need no test for negative values either.
  if (text.find_first_not_of("0123456789.") != std::string_view::npos ||
      text.find_first_of("0123456789") == std::string_view::npos ||
      text.find('.') != text.rfind('.')) {
    return false;
  }
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  return error == std::errc() && end == text.data() + text.size();
}

// has_rest tells "sim" from "sim:": only the first takes the default name, while the second looks
// up the empty name it was given.
bool parse_sim(std::string_view rest, bool has_rest, Settings& settings, std::string& reason) {
  settings.backend = Backend::kSim;
  const std::string_view name = has_rest ? rest : "default";
  settings.scenario = sim::find_scenario(name);
  if (settings.scenario == nullptr) {
    reason = "unknown scenario \"" + std::string(name) + "\"";
    return false;
  }
  return true;
}

bool parse_unix(std::string_view rest, bool, Settings& settings, std::string& reason) {
  settings.backend = Backend::kUnix;
  if (rest.empty()) {
    reason = "no socket path";
    return false;
  }
  // sun_path must also hold the terminating null, so a path that fills the array is already too
  // long: with Linux's 108 bytes, 107 is the longest.
  if (rest.size() >= sizeof(sockaddr_un::sun_path)) {
    reason =
        "socket path longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    return false;
  }
  settings.path = rest;
  return true;
}

bool parse_tcp(std::string_view rest, bool, Settings& settings, std::string& reason) {
  settings.backend = Backend::kTcp;
  // Splitting at the last colon leaves those of an IPv6 address in the host: "[::1]:4000" gives
  // "[::1]" and "4000", then "::1" once the brackets are off. Without any colon both parts are
  // empty, and the host test below refuses the text.
  const std::size_t last = rest.rfind(':');
  std::string_view host = last == std::string_view::npos ? "" : rest.substr(0, last);
  const std::string_view port = last == std::string_view::npos ? "" : rest.substr(last + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // [IPv6 address]
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    // An IPv6 address without its brackets, a bracket left open, or a colon too many.
    reason = "expected tcp:HOST:PORT, an IPv6 HOST in brackets such as tcp:[::1]:4000";
    return false;
  }
  std::uint16_t number = 0;
  // The 16-bit number makes parse_number() refuse ports above 65535; 0 parses and needs its own
  // test. "[]:80" ends here too, its host being empty once unbracketed.
  if (host.empty() || !parse_number(port, number) || number == 0) {
    reason = "expected tcp:HOST:PORT with a port from 1 to 65535";
    return false;
  }
  settings.host = host;
  // Written back from the number, so the stored port is plain decimal however it was typed: "0x50"
  // becomes "80".
  settings.port = std::to_string(number);
  return true;
}

// The device runs to the first comma, so its path cannot contain one. The options after it come in
// a fixed order, the rate before "flow", each at most once.
bool parse_serial(std::string_view rest, bool, Settings& settings, std::string& reason) {
  settings.backend = Backend::kSerial;
  std::string_view remaining = rest;
  const std::size_t comma = remaining.find(',');
  settings.path = remaining.substr(0, comma);
  if (settings.path.empty()) {
    reason = "no serial device";
    return false;
  }
  remaining = comma == std::string_view::npos ? "" : remaining.substr(comma + 1);
  bool rate_allowed = true;
  // comma does not change in the loop: it only skips the loop when there are no options, and the
  // break below ends it. A trailing comma yields an empty option, which is refused as unexpected.
  while (comma != std::string_view::npos) {
    const std::size_t next = remaining.find(',');
    const std::string_view option = remaining.substr(0, next);
    std::uint32_t rate = 0;
    if (option == "flow" && !settings.flow_control) {
      settings.flow_control = true;
      // Closes the door on a later rate: ",flow,921600" is refused, ",921600,flow" is taken.
      rate_allowed = false;
    } else if (rate_allowed && parse_number(option, rate)) {
      // Refusing the rate here reports it before any device is opened.
      if (find_serial_rate(rate) == nullptr) {
        reason = "unsupported rate " + std::string(option);
        return false;
      }
      settings.baud = rate;
      rate_allowed = false;
    } else {
      reason = "unexpected \"" + std::string(option) + "\" after the device";
      return false;
    }
    if (next == std::string_view::npos) break;
    remaining = remaining.substr(next + 1);
  }
  return true;
}

bool parse_hci(std::string_view rest, bool, Settings& settings, std::string& reason) {
  settings.backend = Backend::kHci;
  const std::string_view number = rest.substr(0, 3) == "hci" ? rest.substr(3) : rest;
  std::uint16_t device = 0;
  // 65535 fits the 16-bit device, so the parser lets it through and only the comparison refuses
  // it; 65536 already fails in the parser.
  if (!parse_number(number, device) || device > kLastDevice) {
    reason = "expected hci:N or hci:hciN with N from 0 to " + std::to_string(kLastDevice);
    return false;
  }
  settings.device = device;
  return true;
}

std::string sim_accepted() {
  return "sim[:SCENARIO] (SCENARIO one of " + scenario_names() + "; default sim:default)";
}
std::string unix_accepted() { return "unix:PATH"; }
std::string tcp_accepted() { return "tcp:HOST:PORT"; }
std::string serial_accepted() {
  // Takes the ends of the range from the table's order, and calls the first entry the default:
  // that holds as long as kDefaultBaud is the lowest rate in kSerialRates.
  return "serial:DEVICE[,BAUD][,flow] (BAUD " + std::to_string(kSerialRates[0].baud) +
         " (default) to " + std::to_string(std::rbegin(kSerialRates)->baud) + ")";
}
std::string hci_accepted() {
  return "hci:N or hci:hciN (the kernel's controller hciN, N 0 to " + std::to_string(kLastDevice) +
         ")";
}

// Every scheme of BTHW_TRANSPORT: its name before the colon, its form in the help text, whether
// it stands alone without a colon, its parser of what follows the colon and its accepted forms.
struct SchemeRow {
  Scheme scheme;
  // On false, reason is set and settings may be partly filled, the backend at least.
  bool (*parse)(std::string_view rest, bool has_rest, Settings& settings, std::string& reason);
  std::string (*accepted)();
};

// The one list behind parsing, the help text and the error text; its order is the order in which
// both texts show the forms.
constexpr SchemeRow kSchemes[] = {
    {{"sim", "sim, sim:SCENARIO", true}, parse_sim, sim_accepted},
    {{"unix", "unix:PATH", false}, parse_unix, unix_accepted},
    {{"tcp", "tcp:HOST:PORT", false}, parse_tcp, tcp_accepted},
    {{"serial", "serial:DEVICE[,BAUD][,flow]", false}, parse_serial, serial_accepted},
    {{"hci", "hci:N", false}, parse_hci, hci_accepted},
};

const SchemeRow* find_scheme(std::string_view kind) {
  for (const SchemeRow& row : kSchemes) {
    if (row.scheme.name == kind) return &row;
  }
  return nullptr;
}

std::string accepted_forms() {
  std::string forms = "accepted: ";
  for (const SchemeRow& row : kSchemes) {
    // Compares addresses to find the first row, which works because the loop takes rows by
    // reference.
    if (&row != kSchemes) forms += ", ";
    forms += row.accepted();
  }
  return forms;
}

// The transport form alone; the reason says only what is wrong with it.
bool parse_transport(std::string_view text, Settings& settings, std::string& reason) {
  const std::size_t colon = text.find(':');
  // With no colon, npos makes substr() return the whole text, so a lone "sim" is looked up like
  // the word before a colon.
  const SchemeRow* row = find_scheme(text.substr(0, colon));
  if (row == nullptr) {
    reason = "unknown transport";
    return false;
  }
  const bool has_rest = colon != std::string_view::npos;
  return row->parse(has_rest ? text.substr(colon + 1) : "", has_rest, settings, reason);
}

// CHANNELS=FRACTION[,CHANNELS=FRACTION...], CHANNELS a channel or a range A-B of 0 to 39.
bool parse_le_loss(std::string_view text, Settings& settings) {
  // Example: "17=0.5,30-32=1" appends (17, 0.5), (30, 1), (31, 1) and (32, 1). A channel named
  // twice gets two entries, in the order written. Items are appended as they parse, so a bad later
  // item leaves the earlier ones in le_rx_loss for the caller to clear.
  for (bool more = true; more;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // After a trailing comma the loop runs once more on an empty item, which has no '=' and fails
    // the whole text.
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : "";
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view channels = item.substr(0, equals);
    const std::string_view fraction_text = item.substr(equals + 1);
    const std::size_t dash = channels.find('-');
    unsigned first = 0;
    unsigned last = 0;
    if (!parse_number(channels.substr(0, dash), first)) return false;
    last = first;
    if (dash != std::string_view::npos && !parse_number(channels.substr(dash + 1), last)) {
      return false;
    }
    double fraction = 0;
    // The limit of 39 also guards the loop below: the channel fits its 8-bit cast and the count
    // cannot run away. A reversed range such as 39-30 is refused, not swapped.
    if (!parse_fraction(fraction_text, fraction) || fraction > 1.0 || last < first || last > 39) {
      return false;
    }
    for (unsigned channel = first; channel <= last; ++channel) {
      settings.le_rx_loss.emplace_back(static_cast<std::uint8_t>(channel), fraction);
    }
  }
  return true;
}

}  // namespace

std::string transport_forms() {
  std::string forms;
  for (const SchemeRow& row : kSchemes) {
    if (!forms.empty()) forms += ", ";
    forms += row.scheme.form;
  }
  return forms;
}

bool names_a_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  const SchemeRow* row = find_scheme(text.substr(0, colon));
  if (row == nullptr) return false;
  // So "sim" and "unix:/tmp/s" pass, while "unix" and "sim:" do not.
  return colon == std::string_view::npos ? row->scheme.stands_alone : colon + 1 < text.size();
}

bool check_transport(std::string_view text, std::string& reason) {
  // Parsed into a scratch Settings that is thrown away; only the verdict and the bare reason,
  // without the variable's name or the accepted forms, reach the caller.
  Settings settings;
  return parse_transport(text, settings, reason);
}

// Variables are read in a fixed order and the first bad one ends the call, so one reason is
// reported at a time. After false, settings is a mix of defaults and values read so far, not to be
// used.
bool read_settings(const Environment& environment, Settings& settings, std::string& reason) {
  settings = Settings{};
  // Used when the transport variable is unset or empty, the backend then staying kSim. The
  // scenario list must have at least one entry.
  settings.scenario = &sim::scenarios()[0];

  // An empty variable counts as unset, here and in the three blocks that follow.
  if (const char* text = environment(kTransportVariable); text != nullptr && *text != '\0') {
    if (!parse_transport(text, settings, reason)) {
      // The parser's bare reason is wrapped with the variable, its value and the forms of all
      // schemes.
      reason = std::string(kTransportVariable) + "=\"" + text + "\": " + reason + "; " +
               accepted_forms();
      return false;
    }
  }
  if (const char* text = environment(kTimeoutVariable); text != nullptr && *text != '\0') {
    std::int64_t ms = 0;
    if (!parse_number(std::string_view(text), ms) || ms < 1 || ms > kLongestTimeoutMs) {
      reason = std::string(kTimeoutVariable) + "=\"" + text +
               "\": expected milliseconds from 1 to " + std::to_string(kLongestTimeoutMs) +
               " (default " + std::to_string(kDefaultTimeout.count()) + ")";
      return false;
    }
    settings.timeout = std::chrono::milliseconds(ms);
  }
  if (const char* text = environment(kTimeScaleVariable); text != nullptr && *text != '\0') {
    double scale = 0;
    if (!parse_fraction(text, scale) || scale < kSmallestTimeScale || scale > kLargestTimeScale) {
      reason = std::string(kTimeScaleVariable) + "=\"" + text +
               "\": expected real seconds per simulated second, from 0.0001 to 1000 "
               "(default 1; 0.001 runs the simulated clock a thousand times faster)";
      return false;
    }
    settings.time_scale = scale;
  }
  if (const char* text = environment(kLeLossVariable); text != nullptr && *text != '\0') {
    if (!parse_le_loss(text, settings)) {
      reason = std::string(kLeLossVariable) + "=\"" + text +
               "\": expected CHANNELS=FRACTION[,...], CHANNELS a channel or a range such as "
               "17 or 30-39 (0 to 39), FRACTION of the packets lost from 0 to 1";
      // Drops the entries appended before the malformed item.
      settings.le_rx_loss.clear();
      return false;
    }
  }
  // No test for an empty value is needed: an empty path already means no capture. The path is not
  // checked here.
  if (const char* text = environment(kCaptureVariable); text != nullptr) {
    settings.capture_path = text;
  }
  return true;
}

}  // namespace bthw::transport
