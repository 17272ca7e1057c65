// record.json written and read back.
#include "record/record.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace bthw::record {

namespace {

// Converts a Record to record.json and back, and words its numbers, limits and verdicts. to_json
// goes down through step_json, attempt_json, hook_json and measurement_json; record_from_text
// bounds the nesting, parses, and hands over to record_from_json, which rebuilds the same tree
// through Reader. Reader throws a std::runtime_error naming the path of the first field that is
// wrong, so no partly read record is returned. The two directions share nothing but the key names
// and their defaults: a field written under a new name, or left out when empty, needs its
// counterpart on the reading side.
constexpr std::array<const char*, 6> kVerdictNames = {"PASS", "MARGINAL", "SKIPPED",
                                                      "FAIL", "ERROR",    "ABORTED"};

// Reads fields of one JSON object, naming the path of whatever is missing or of a wrong type.
class Reader {
 public:
  // Checked once here, so that find and need can look up keys without asking again. The top level
  // has an empty path and is called "the record" in the message.
  Reader(const Json& json, std::string path) : json_(json), path_(std::move(path)) {
    if (!json_.is_object()) fail(path_.empty() ? "the record" : path_, "is not an object");
  }

  // Static, so that code without a Reader, such as read_line in read_attempt, reports in the same
  // form.
  [[noreturn]] static void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error(path + " " + what);
  }

  // Paths grow with each nested Reader, as in "steps[2].attempts[0].verdict"; at the top level the
  // key stands alone.
  std::string where(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  // A null counts as absent, because to_json writes null for several empty fields. The pointer
  // leads into the JSON value and is valid only as long as that is.
  const Json* find(const char* key) const {
    const auto it = json_.find(key);
    return it == json_.end() || it->is_null() ? nullptr : &*it;
  }
  // Tells a missing key from a null one, which find treats alike, so the message says which it
  // was.
  const Json& need(const char* key) const {
    const auto it = json_.find(key);
    if (it == json_.end()) fail(where(key), "is missing");
    if (it->is_null()) fail(where(key), "is null");
    return *it;
  }

  // An absent optional text reads as "", which matches put_text leaving empty ones out.
  std::string text(const char* key, bool required = false) const {
    const Json* value = required ? &need(key) : find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) fail(where(key), "is not a string");
    return value->get<std::string>();
  }
  // Absent reads as 0, so a field where 0 and "not given" differ needs optional_number or a find
  // beforehand.
  double number(const char* key, bool required = false) const {
    const Json* value = required ? &need(key) : find(key);
    if (value == nullptr) return 0;
    if (!value->is_number()) fail(where(key), "is not a number");
    return value->get<double>();
  }
  std::optional<double> optional_number(const char* key) const {
    if (find(key) == nullptr) return std::nullopt;
    return number(key);
  }
  int integer(const char* key, int fallback) const {
    const Json* value = find(key);
    if (value == nullptr) return fallback;
    if (!value->is_number_integer()) fail(where(key), "is not an integer");
    // The library keeps unsigned and signed integers apart. Each is compared in its own type,
    // since 18446744073709551615 read as a signed value would turn into -1 and seem to fit.
    // 3000000000 is refused here as well, before get<int> could cut it down.
    const bool fits = value->is_number_unsigned()
                          ? value->get<std::uint64_t>() <= std::numeric_limits<int>::max()
                          : value->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                value->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) fail(where(key), "does not fit an int: " + json_text(*value));
    return value->get<int>();
  }
  bool boolean(const char* key) const {
    const Json* value = find(key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) fail(where(key), "is not true or false");
    return value->get<bool>();
  }
  // Always required; an unknown name is an error and not replaced by a default.
  Verdict verdict(const char* key) const {
    const auto name = text(key, true);
    const auto verdict = verdict_from(name);
    if (!verdict) fail(where(key), "is not a verdict: '" + name + "'");
    return *verdict;
  }
  Json object(const char* key) const {
    const Json* value = find(key);
    if (value == nullptr) return Json::object();
    if (!value->is_object()) fail(where(key), "is not an object");
    return *value;
  }
  // Each element of the array `key` read by `read(element, path)`; with `required`, an array
  // there is (null is none).
  template <typename T, typename F>
  std::vector<T> list(const char* key, F read, bool required = false) const {
    std::vector<T> items;
    const Json* value = required ? &need(key) : find(key);
    if (value == nullptr) return items;
    if (!value->is_array()) fail(where(key), "is not an array");
    for (std::size_t i = 0; i < value->size(); ++i) {
      // The path handed on carries the index from 0, so a fault in the third step is reported
      // under "steps[2]". An element that throws ends the whole list.
      items.push_back(read((*value)[i], where(key) + "[" + std::to_string(i) + "]"));
    }
    return items;
  }

 private:
  // A reference, not a copy: the JSON value must outlive the Reader.
  const Json& json_;
  std::string path_;
};

// The bounds that limits give, by their names.
Json bounds_json(const Limits& limits) {
  // Stays {} when no bound is set. The wording in limits.text is not put in here; measurement_json
  // adds it for the record form alone.
  Json json = Json::object();
  if (limits.min) json["min"] = *limits.min;
  if (limits.max) json["max"] = *limits.max;
  if (limits.marginal_min) json["marginal_min"] = *limits.marginal_min;
  if (limits.marginal_max) json["marginal_max"] = *limits.marginal_max;
  if (limits.equals) json["equals"] = *limits.equals;
  return json;
}

Limits read_limits(const Json& json, const std::string& path) {
  const Reader in(json, path);
  Limits limits;
  limits.min = in.optional_number("min");
  limits.max = in.optional_number("max");
  limits.marginal_min = in.optional_number("marginal_min");
  limits.marginal_max = in.optional_number("marginal_max");
  limits.equals = in.optional_number("equals");
  // Keeps the wording that was recorded, which limits_text then prefers to one built from the
  // bounds.
  limits.text = in.text("text");
  return limits;
}

Measurement read_measurement(const Json& json, const std::string& path) {
  const Reader in(json, path);
  Measurement m;
  m.name = in.text("name", true);
  // null: a limit on a measurement the run did not give (no tester's figure), which failed.
  const Json* value = json.is_object() && json.contains("value") ? &json["value"] : nullptr;
  // JSON has no NaN, so null stands for it. The null has to be caught before number(), whose
  // need() would refuse it; a key that is absent altogether still gets there and fails as missing.
  m.value = value != nullptr && value->is_null() ? NAN : in.number("value", true);
  m.verdict = in.verdict("verdict");
  m.label = in.text("label");
  m.unit = in.text("unit");
  // Without limits the optional stays empty, which differs from limits that are there but set no
  // bound.
  if (const Json* limits = in.find("limits")) m.limits = read_limits(*limits, in.where("limits"));
  return m;
}

Json measurements_json(const std::vector<Measurement>& measurements) {
  Json json = Json::array();
  for (const auto& m : measurements) json.push_back(measurement_json(m, JsonForm::kRecord));
  return json;
}

void put_text(Json& json, const char* key, const std::string& value) {
  if (!value.empty()) json[key] = value;
}

}  // namespace

Json hook_json(const Hook& h, JsonForm form) {
  Json hook = {{"phase", h.phase}, {"command", h.command}};
  // The record form writes the status even when it is negative, while the other form leaves a
  // negative one out. read_hook uses -1 when the key is absent.
  if (form == JsonForm::kRecord || h.exit_status >= 0) hook["exit_status"] = h.exit_status;
  if (h.signal != 0) hook["signal"] = h.signal;
  put_text(hook, "error", h.error);
  return hook;
}

namespace {

Json attempt_json(const Attempt& a) {
  Json json = {{"index", a.index},
               {"verdict", verdict_name(a.verdict)},
               {"duration_s", a.duration_s},
               {"measurements", measurements_json(a.measurements)},
               {"values", a.values}};
  put_text(json, "summary", a.summary);
  put_text(json, "error", a.error);
  put_text(json, "diagnosis", a.diagnosis);
  // Left out when there is nothing to tell, as idle_reads is below; read_attempt takes an absent
  // list as empty and an absent count as 0.
  if (!a.library_errors.empty()) json["library_errors"] = a.library_errors;
  if (a.idle_reads > 0) json["idle_reads"] = a.idle_reads;
  return json;
}

Attempt read_attempt(const Json& json, const std::string& path) {
  const Reader in(json, path);
  Attempt a;
  a.index = in.integer("index", 1);
  a.verdict = in.verdict("verdict");
  a.duration_s = in.number("duration_s");
  // Required because attempt_json writes the array even when it is empty. library_errors is
  // written only when it has entries and so may be missing.
  a.measurements = in.list<Measurement>("measurements", read_measurement, true);
  a.values = in.object("values");
  a.summary = in.text("summary");
  a.error = in.text("error");
  a.diagnosis = in.text("diagnosis");
  const auto read_line = [](const Json& j, const std::string& p) {
    if (!j.is_string()) Reader::fail(p, "is not a string");
    return j.get<std::string>();
  };
  a.library_errors = in.list<std::string>("library_errors", read_line);
  // Checked while it is still signed: -1 cast to size_t would become an enormous count.
  const int idle_reads = in.integer("idle_reads", 0);
  if (idle_reads < 0) Reader::fail(in.where("idle_reads"), "is below 0");
  a.idle_reads = static_cast<std::size_t>(idle_reads);
  return a;
}

Json step_json(const Step& s) {
  Json json = {{"name", s.name},
               {"op", s.op},
               {"arguments", s.arguments},
               {"repeat", s.repeat},
               {"verdict", verdict_name(s.verdict)},
               {"started_s", s.started_s},
               {"duration_s", s.duration_s},
               {"measurements", measurements_json(s.measurements)}};
  if (s.unsupported) json["unsupported"] = true;
  put_text(json, "error", s.error);
  put_text(json, "diagnosis", s.diagnosis);
  // attempts, statistics and hooks are written even when empty, since read_step insists on all
  // three arrays.
  Json attempts = Json::array();
  for (const auto& a : s.attempts) attempts.push_back(attempt_json(a));
  json["attempts"] = attempts;
  Json statistics = Json::array();
  for (const auto& st : s.statistics) {
    statistics.push_back({{"name", st.name},
                          {"min", st.min},
                          {"mean", st.mean},
                          {"max", st.max},
                          {"count", st.count}});
  }
  json["statistics"] = statistics;
  Json hooks = Json::array();
  for (const auto& h : s.hooks) hooks.push_back(hook_json(h, JsonForm::kRecord));
  json["hooks"] = hooks;
  // 0 means not set for both plan_step and sweep: it is left out here and comes back as 0 from
  // read_step's fallback.
  if (s.plan_step > 0) json["plan_step"] = s.plan_step;
  if (s.sweep > 0) json["sweep"] = s.sweep;
  return json;
}

Step read_step(const Json& json, const std::string& path) {
  const Reader in(json, path);
  Step s;
  s.name = in.text("name", true);
  s.op = in.text("op", true);
  s.arguments = in.object("arguments");
  s.repeat = in.integer("repeat", 1);
  s.verdict = in.verdict("verdict");
  s.unsupported = in.boolean("unsupported");
  s.started_s = in.number("started_s");
  s.duration_s = in.number("duration_s");
  s.error = in.text("error");
  s.diagnosis = in.text("diagnosis");
  s.measurements = in.list<Measurement>("measurements", read_measurement, true);
  s.attempts = in.list<Attempt>("attempts", read_attempt, true);
  const auto read_statistic = [](const Json& j, const std::string& p) {
    const Reader st(j, p);
    // Filled by position, so this order has to follow the members of Statistic. Values in braces
    // are evaluated from left to right, so the first bad field is the one reported.
    return Statistic{st.text("name", true), st.number("min", true), st.number("mean", true),
                     st.number("max", true), st.integer("count", 0)};
  };
  s.statistics = in.list<Statistic>("statistics", read_statistic, true);
  const auto read_hook = [](const Json& j, const std::string& p) {
    const Reader h(j, p);
    // Filled by position too. The fallbacks -1 and 0 are the values for which hook_json can leave
    // out the status and does leave out the signal.
    return Hook{h.text("phase", true), h.text("command", true), h.integer("exit_status", -1),
                h.integer("signal", 0), h.text("error")};
  };
  s.hooks = in.list<Hook>("hooks", read_hook, true);
  s.plan_step = in.integer("plan_step", 0);
  s.sweep = in.integer("sweep", 0);
  return s;
}

}  // namespace

const char* verdict_name(Verdict verdict) {
  // The enum value is the index, so kVerdictNames must list the names in the order of Verdict,
  // from 0 and without gaps. A new verdict needs its name at the matching place.
  return kVerdictNames[static_cast<std::size_t>(verdict)];
}

// Compares exactly: "FAIL" is found, "fail" is not and gives nullopt.
std::optional<Verdict> verdict_from(const std::string& name) {
  for (std::size_t i = 0; i < kVerdictNames.size(); ++i) {
    if (name == kVerdictNames[i]) return static_cast<Verdict>(i);
  }
  return std::nullopt;
}

// Ranks by the enum's numeric value, which is the order of kVerdictNames: MARGINAL against SKIPPED
// gives SKIPPED, and FAIL against ABORTED gives ABORTED. Reordering the enum changes how results
// combine.
Verdict worst(Verdict a, Verdict b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// Not the same as ranking below FAIL: SKIPPED ranks there and yet does not pass.
bool passes(Verdict verdict) { return verdict == Verdict::kPass || verdict == Verdict::kMarginal; }

Json measurement_json(const Measurement& m, JsonForm form) {
  Json json = {{"name", m.name}, {"value", m.value}};
  // The line form always has a "limits" object, {} when there are none, and no wording in it. The
  // record form leaves the key out without limits and otherwise adds the wording as "text".
  if (form == JsonForm::kLine) {
    if (!m.unit.empty()) json["unit"] = m.unit;
    if (!m.label.empty()) json["label"] = m.label;
    json["limits"] = m.limits ? bounds_json(*m.limits) : Json::object();
    json["verdict"] = verdict_name(m.verdict);
    return json;
  }
  json["verdict"] = verdict_name(m.verdict);
  if (!m.label.empty()) json["label"] = m.label;
  if (!m.unit.empty()) json["unit"] = m.unit;
  if (m.limits) {
    Json limits = bounds_json(*m.limits);
    limits["text"] = limits_text(*m.limits);
    json["limits"] = limits;
  }
  return json;
}

// Gives nullopt when the step has no "channel" or when it is anything but one integer, such as a
// string or an array.
std::optional<int> Step::channel() const {
  const auto it = arguments.find("channel");
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

std::string new_run_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop asks for the rest.
  // Any other failure throws, and no id is made from a partly filled buffer.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("getrandom failed: no run id");
    got += static_cast<std::size_t>(n);
  }
  // Only the upper four bits change, so 0xa7 becomes 0x47. In the next line just the top two bits
  // are fixed, so 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // the RFC's variant
  std::string id;
  constexpr const char* kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes group the 32 digits as 8-4-4-4-12, which makes 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  return id;
}

void Counts::add(Verdict verdict) {
  // Without a default, a compiler that warns about unhandled enumerators points here when Verdict
  // gets a new one.
  switch (verdict) {
    case Verdict::kPass:
      ++passed;
      break;
    case Verdict::kMarginal:
      ++marginal;
      break;
    case Verdict::kFail:
      ++failed;
      break;
    case Verdict::kError:
      ++errors;
      break;
    case Verdict::kAborted:
      ++aborted;
      break;
    case Verdict::kSkipped:
      ++skipped;
      break;
  }
}

void count_steps(Record& record) {
  // Starts from zero, so calling it again after steps were added does not count the earlier ones
  // twice.
  record.counts = {};
  for (const auto& step : record.steps) record.counts.add(step.verdict);
}

std::string number_text(double value) {
  // Must come first: converting NaN or an infinity to long long, as below, is undefined. Only NaN
  // differs from itself.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Whole numbers without the ".0" that JSON's writer gives a double.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    // Below 1e15 a double holds whole numbers exactly and they fit a long long: 5.0 gives "5" and
    // -0.0 gives "0". 2.5 and 1e15 go on to the JSON writer.
    return std::to_string(static_cast<long long>(value));
  }
  return json_text(Json(value));
}

std::string limits_text(const Limits& limits) {
  if (!limits.text.empty()) return limits.text;
  // No recorded wording, so it is built from the bounds, with plain numbers.
  return limits_text(limits, number_text);
}

std::string limits_text(const Limits& limits, const std::function<std::string(double)>& shown) {
  std::string text;
  // Bounds that are not set add nothing, and the comma comes only between two that are: min -70
  // and max -30 give "min -70, max -30". No bounds at all give "". `shown` lets the caller format
  // the numbers, for example as percentages.
  auto add = [&](const char* word, const std::optional<double>& value) {
    if (!value) return;
    if (!text.empty()) text += ", ";
    text += std::string(word) + " " + shown(*value);
  };
  add("=", limits.equals);
  add("min", limits.min);
  add("max", limits.max);
  add("marginal below", limits.marginal_min);
  add("marginal above", limits.marginal_max);
  return text;
}

bool is_fraction(const std::string& unit) { return unit == "fraction"; }

std::string fraction_text(double fraction) {
  // NaN and the infinities are shown as words, without a percent sign.
  if (!std::isfinite(fraction)) return number_text(fraction);
  // The comparison with 0 below replaces a negative zero, which would otherwise be printed as "-0
  // %".
  char text[32];
  // Six significant digits: 0.308 is 30.8 %, not 30.800000000000004 %.
  std::snprintf(text, sizeof text, "%.6g %%", fraction * 100 == 0 ? 0.0 : fraction * 100);
  return text;
}

std::string shown_number(double value, const std::string& unit) {
  // Only a fraction carries its sign, as in "30.8 %"; for other units the caller gets the bare
  // number, and value_text adds the unit.
  return is_fraction(unit) ? fraction_text(value) : number_text(value);
}

std::string value_text(const Measurement& m) {
  if (is_fraction(m.unit)) return fraction_text(m.value);
  std::string text = number_text(m.value);
  // 3 in dB becomes "3 dB", while a percent sign follows the number directly: "3%".
  if (!m.unit.empty()) text += (m.unit == "%" ? "" : " ") + m.unit;
  return text;
}

Json to_json(const Record& r) {
  // The format and its version are what record_from_json checks before it reads anything else.
  Json json = {{"format", kFormat}, {"format_version", kFormatVersion}, {"attempt", r.attempt}};
  if (!r.run_id.empty()) json["run_id"] = r.run_id;
  json["plan"] = {{"name", r.plan.name},
                  {"file", r.plan.file},
                  {"sha256", r.plan.sha256},
                  {"text", r.plan.text}};
  // null says that the run had no limits file. Some empty fields are null and others, like run_id,
  // are left out; Reader takes both as absent.
  json["limits"] =
      r.limits ? Json{{"file", r.limits->file}, {"sha256", r.limits->sha256}} : Json(nullptr);
  json["unit"] = r.unit.empty() ? Json(nullptr) : Json(r.unit);
  json["station"] = {
      {"host", r.station.host},
      {"tool_version", r.station.tool_version},
      {"library", r.station.library},
      {"library_version",
       r.station.library_version.empty() ? Json(nullptr) : Json(r.station.library_version)},
      {"transport", r.station.transport},
      {"transport_from", r.station.transport_from},
      {"simulated", r.station.simulated},
      {"time_scale", r.station.time_scale},
      {"read_wait_ms", r.station.read_wait_ms ? Json(*r.station.read_wait_ms) : Json(nullptr)}};
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
  };
  json["station"]["operator"] = text_or_null(r.station.operator_id);
  json["station"]["station_id"] = text_or_null(r.station.station_id);
  json["station"]["fixture"] = text_or_null(r.station.fixture);
  json["controller"] = r.controller;
  if (!r.tester.empty()) json["tester"] = r.tester;
  json["started_utc"] = r.started_utc;
  json["ended_utc"] = r.ended_utc.empty() ? Json(nullptr) : Json(r.ended_utc);
  json["duration_s"] = r.duration_s;
  json["complete"] = r.complete;
  json["verdict"] = verdict_name(r.verdict);
  // null keeps "no exit status" apart from status 0.
  json["exit_status"] = r.exit_status ? Json(*r.exit_status) : Json(nullptr);
  json["signal"] = r.signal;
  put_text(json, "error", r.error);
  // Written as they stand in the record, not counted here, so count_steps has to run after the
  // last change to the steps.
  json["counts"] = {{"passed", r.counts.passed},   {"marginal", r.counts.marginal},
                    {"failed", r.counts.failed},   {"errors", r.counts.errors},
                    {"aborted", r.counts.aborted}, {"skipped", r.counts.skipped}};
  Json files = Json::object();
  files["capture"] = r.capture_file.empty() ? Json(nullptr) : Json(r.capture_file);
  files["log"] = r.log_file.empty() ? Json(nullptr) : Json(r.log_file);
  json["files"] = files;
  Json steps = Json::array();
  for (const auto& step : r.steps) steps.push_back(step_json(step));
  json["steps"] = steps;
  return json;
}

Record record_from_json(const Json& json) {
  const Reader in(json, "");
  // Comes before every other field, so a JSON file of another kind is refused for its format and
  // not for some missing key.
  if (in.text("format", true) != kFormat)
    Reader::fail("format", "is not '" + std::string(kFormat) + "'");
  // A missing version reads as 0 and is refused below; versions from 1 up to the current one are
  // accepted.
  const int version = in.integer("format_version", 0);
  if (version < 1 || version > kFormatVersion) {
    Reader::fail("format_version", std::to_string(version) + " is not one this tool reads (1 to " +
                                       std::to_string(kFormatVersion) + ")");
  }
  Record r;
  r.attempt = in.integer("attempt", 1);
  r.run_id = in.text("run_id");
  const Reader plan(in.need("plan"), "plan");
  // Filled by position: name, file, hash, text, in the order of the plan's members.
  r.plan = {plan.text("name"), plan.text("file"), plan.text("sha256"), plan.text("text")};
  if (const Json* limits = in.find("limits")) {
    const Reader file(*limits, "limits");
    // limits as a whole may be absent or null, but once it is there both the file and its hash are
    // required.
    r.limits = LimitsFile{file.text("file", true), file.text("sha256", true)};
  }
  r.unit = in.text("unit");
  const Reader station(in.need("station"), "station");
  r.station.host = station.text("host");
  r.station.tool_version = station.text("tool_version");
  r.station.library_version = station.text("library_version");
  r.station.transport = station.text("transport");
  r.station.library = station.text("library");
  r.station.transport_from = station.text("transport_from");
  r.station.simulated = station.boolean("simulated");
  // Asked for first, because number() would replace the member's own default with 0 when the key
  // is absent.
  if (station.find("time_scale") != nullptr) r.station.time_scale = station.number("time_scale");
  if (station.find("read_wait_ms") != nullptr) {
    // Read as a double and checked before the cast to an unsigned integer: 1500 passes, while -1,
    // 1500.5 and anything above 3600000 are refused.
    const double wait = station.number("read_wait_ms");
    if (wait < 0 || wait != std::floor(wait) || wait > 3.6e6) {
      Reader::fail("station.read_wait_ms", "is not a read wait in ms");
    }
    r.station.read_wait_ms = static_cast<std::uint64_t>(wait);
  }
  r.station.operator_id = station.text("operator");
  r.station.station_id = station.text("station_id");
  r.station.fixture = station.text("fixture");
  r.controller = in.object("controller");
  r.tester = in.object("tester");
  r.started_utc = in.text("started_utc", true);
  r.ended_utc = in.text("ended_utc");
  r.duration_s = in.number("duration_s");
  r.complete = in.boolean("complete");
  r.verdict = in.verdict("verdict");
  // Set only when the key has a value, so a null written by to_json comes back as an empty
  // optional and not as 0.
  if (in.find("exit_status") != nullptr) r.exit_status = in.integer("exit_status", 0);
  r.signal = in.integer("signal", 0);
  r.error = in.text("error");
  // Taken from the file and not compared with the steps; count_steps would recompute them.
  const Reader counts(in.need("counts"), "counts");
  r.counts = {counts.integer("passed", 0),  counts.integer("marginal", 0),
              counts.integer("failed", 0),  counts.integer("errors", 0),
              counts.integer("aborted", 0), counts.integer("skipped", 0)};
  if (const Json* files = in.find("files")) {
    const Reader f(*files, "files");
    r.capture_file = f.text("capture");
    r.log_file = f.text("log");
  }
  r.steps = in.list<Step>("steps", read_step, true);
  return r;
}

Record record_from_text(const std::string& text) {
  // Refused before it is parsed: a copy of a deeper value would recurse that deep.
  // The text between the bytes that matter is passed over by strcspn; a NUL byte stops it and
  // is passed over by the loop (the text's own NUL ends it).
  int depth = 0;
  // Brackets inside a string are text: {"a":"[["} has a depth of 1.
  bool in_string = false;
  const char* const end = text.c_str() + text.size();
  for (const char* at = text.c_str(); at < end; ++at) {
    // Inside a string only a backslash or the closing quote matters; outside, an opening quote or
    // a bracket does.
    at += std::strcspn(at, in_string ? "\\\"" : "\"[{]}");
    if (at == end) break;
    const char c = *at;
    if (in_string) {
      if (c == '\\') {
        // A backslash as the very last byte has nothing to escape. The scan stops, and the parser
        // judges the unfinished text.
        if (end - at < 2) break;
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxRecordDepth open levels are accepted, and the next opening bracket throws.
      if (++depth > kMaxRecordDepth) {
        throw std::runtime_error("JSON nested more than " + std::to_string(kMaxRecordDepth) +
                                 " deep, deeper than a record");
      }
    } else if (c == ']' || c == '}') {
      // Pairs are not matched here, so a stray closing bracket can take the depth below 0; whether
      // the text is valid JSON is left to the parser.
      --depth;
    }
  }
  // Malformed text leaves as the parser's own exception and a wrong field as a std::runtime_error,
  // so a caller has to expect both.
  return record_from_json(Json::parse(text));
}

}  // namespace bthw::record
