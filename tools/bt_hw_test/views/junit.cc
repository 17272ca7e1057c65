// junit.xml, written through pugixml.
#include "views/junit.h"

#include <cstdio>
#include <sstream>

#include "record/visible.h"

#if BTHW_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace bthw::record {

namespace {

// Turns a record into the text of a JUnit XML document, and words a broken limit for a reader.
// With pugixml, the record is first flattened into cases; these are counted by verdict for the
// totals and then walked again to write one testcase element each, so both passes see the same
// list. The cases point into the record and must not outlive it. Without the library the same
// functions exist, but the writer returns an empty string and sets its error. Text taken from the
// record goes through visible() before it enters the document.
[[maybe_unused]] std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds < 0 ? 0.0 : seconds);
  return buffer;
}

std::string label_or_name(const Measurement& m) { return m.label.empty() ? m.name : m.label; }

}  // namespace

// Hard limits are tested before marginal ones and the first one broken gives the text. With max
// 0.308 and marginal max 0.2, a value of 0.52 is reported as above max, while 0.25 passes the max
// test and is reported as marginal above 0.2.
std::string broken_limit(const Measurement& m) {
  std::string text = label_or_name(m) + " " + value_text(m);
  if (!m.limits) return text + " failed";
  const Limits& l = *m.limits;
  if (l.equals && m.value != *l.equals) return text + " is not " + shown_number(*l.equals, m.unit);
  if (l.min && m.value < *l.min) return text + " below min " + shown_number(*l.min, m.unit);
  if (l.max && m.value > *l.max) return text + " above max " + shown_number(*l.max, m.unit);
  if (l.marginal_min && m.value < *l.marginal_min) {
    return text + " is marginal below " + shown_number(*l.marginal_min, m.unit);
  }
  if (l.marginal_max && m.value > *l.marginal_max) {
    return text + " is marginal above " + shown_number(*l.marginal_max, m.unit);
  }
  // Reached when no comparison above holds. A NaN value with only range limits ends here, since <
  // and > are both false for it.
  return text + " outside " + limits_text(l);
}

#if BTHW_HAVE_PUGIXML

bool junit_available() { return true; }

namespace {

// op and measurements borrow from the Record, so a Case is valid only while that record lives
// unchanged. The name is held by value because it may be composed for a single run.
struct Case {
  std::string name;
  const std::string* op;
  Verdict verdict;
  double duration_s;
  const std::vector<Measurement>* measurements;
  std::string error;
  std::string diagnosis;
};

std::vector<Case> cases_of(const Record& record) {
  std::vector<Case> cases;
  for (const auto& step : record.steps) {
    // Only two or more attempts are split into cases. A step with one attempt, or with none, gives
    // a single case from the step's own fields, so a step that did not run is still listed.
    if (step.attempts.size() > 1) {
      for (const auto& attempt : step.attempts) {
        cases.push_back({step.name + " run " + std::to_string(attempt.index) + " of " +
                             std::to_string(step.attempts.size()),
                         &step.op, attempt.verdict, attempt.duration_s, &attempt.measurements,
                         attempt.error, attempt.diagnosis});
      }
    } else {
      cases.push_back({step.name, &step.op, step.verdict, step.duration_s, &step.measurements,
                       step.error, step.diagnosis});
    }
  }
  return cases;
}

void add_property(pugi::xml_node properties, const std::string& name, const std::string& value) {
  // An empty value leaves the property out, so a record without a unit has no "unit" property
  // rather than a blank one.
  if (value.empty()) return;
  auto property = properties.append_child("property");
  property.append_attribute("name") = visible(name).c_str();
  property.append_attribute("value") = visible(value).c_str();
}

}  // namespace

// The second parameter is unnamed because this variant never sets it. A record without steps still
// gives a document, with tests="0".
std::string junit_xml(const Record& record, std::string&) {
  const auto cases = cases_of(record);
  int failures = 0;
  int errors = 0;
  int skipped = 0;
  for (const auto& c : cases) {
    // Each comparison adds 0 or 1. Passed and marginal cases raise none of the three counters and
    // show only in the tests total.
    failures += c.verdict == Verdict::kFail;
    // An aborted case was not judged: an error of the run, not a case left out.
    errors += c.verdict == Verdict::kError || c.verdict == Verdict::kAborted;
    skipped += c.verdict == Verdict::kSkipped;
  }
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  const std::string plan = record.plan.name.empty() ? "bt-hw-test" : record.plan.name;
  const std::string tests = std::to_string(cases.size());
  const std::string time = seconds_text(record.duration_s);
  // The totals, on the document's element and on its one suite.
  auto totals = [&](pugi::xml_node node) {
    node.append_attribute("name") = visible(plan).c_str();
    node.append_attribute("tests") = tests.c_str();
    node.append_attribute("failures") = failures;
    node.append_attribute("errors") = errors;
    node.append_attribute("skipped") = skipped;
    node.append_attribute("time") = time.c_str();
    return node;
  };
  // The lambda hands back the node it filled. A pugixml node is a light handle into the document,
  // so passing it by value still changes the document itself.
  auto suites = totals(document.append_child("testsuites"));
  auto suite = totals(suites.append_child("testsuite"));
  // JUnit readers take the local form, without the zone: the time is UTC.
  std::string timestamp = record.started_utc;
  // The empty check must come first, since back() on an empty string is undefined.
  if (!timestamp.empty() && timestamp.back() == 'Z') timestamp.pop_back();
  suite.append_attribute("timestamp") = visible(timestamp).c_str();
  if (!record.station.host.empty())
    suite.append_attribute("hostname") = visible(record.station.host).c_str();

  auto properties = suite.append_child("properties");
  add_property(properties, "verdict", verdict_name(record.verdict));
  add_property(properties, "unit", record.unit);
  add_property(properties, "plan.file", record.plan.file);
  add_property(properties, "plan.sha256", record.plan.sha256);
  add_property(properties, "station.transport", record.station.transport);
  add_property(properties, "station.tool_version", record.station.tool_version);
  add_property(properties, "station.library_version", record.station.library_version);
  add_property(properties, "station.library", record.station.library);
  add_property(properties, "station.simulated", record.station.simulated ? "true" : "false");
  for (const auto& [key, value] : record.controller.items()) {
    // Fields that are null are left out. A string is written by its content, and other types as
    // their JSON text.
    if (value.is_null()) continue;
    add_property(properties, "controller." + key,
                 value.is_string() ? value.get<std::string>() : json_text(value));
  }

  for (const auto& c : cases) {
    auto testcase = suite.append_child("testcase");
    testcase.append_attribute("name") = visible(c.name).c_str();
    testcase.append_attribute("classname") = visible(plan + "." + *c.op).c_str();
    testcase.append_attribute("time") = seconds_text(c.duration_s).c_str();
    std::string message;
    std::ostringstream details;
    for (const auto& m : *c.measurements) {
      details << label_or_name(m) << " = " << value_text(m);
      if (m.limits) details << " (" << limits_text(*m.limits) << ")";
      details << " " << verdict_name(m.verdict) << "\n";
      // The first measurement with the case's own verdict supplies the message, so a failed case
      // does not quote a merely marginal measurement listed before it. A passing case fills this
      // too, which is why the text is used below only for failed and marginal cases.
      if (m.verdict == c.verdict && message.empty()) message = broken_limit(m);
    }
    if (!c.error.empty()) details << c.error << "\n";
    if (!c.diagnosis.empty()) details << "diagnosis: " << c.diagnosis << "\n";
    switch (c.verdict) {
      case Verdict::kFail: {
        auto failure = testcase.append_child("failure");
        // The message falls back from the measurement's text to the case's error, then to the bare
        // word FAIL.
        failure.append_attribute("message") =
            visible(message.empty() ? (c.error.empty() ? std::string("FAIL") : c.error) : message)
                .c_str();
        failure.append_attribute("type") = "FAIL";
        failure.text() = visible(details.str(), true).c_str();
        break;
      }
      // Both verdicts share the error element, matching how they were counted in the totals; the
      // type attribute tells them apart.
      case Verdict::kError:
      case Verdict::kAborted: {
        auto error = testcase.append_child("error");
        const char* word = verdict_name(c.verdict);
        error.append_attribute("message") = visible(c.error.empty() ? word : c.error).c_str();
        error.append_attribute("type") = word;
        error.text() = visible(details.str(), true).c_str();
        break;
      }
      case Verdict::kSkipped: {
        auto skip = testcase.append_child("skipped");
        const std::string why = verdict_name(c.verdict) + (c.error.empty() ? "" : ": " + c.error);
        skip.append_attribute("message") = visible(why).c_str();
        break;
      }
      case Verdict::kMarginal:
      case Verdict::kPass:
        // A case with no measurements, error or diagnosis gets no system-out element.
        if (!details.str().empty()) {
          const std::string out =
              std::string(verdict_name(c.verdict)) +
              (c.verdict == Verdict::kMarginal && !message.empty() ? ": " + message : "") + "\n" +
              details.str();
          testcase.append_child("system-out").text() = visible(out, true).c_str();
        }
        break;
    }
  }
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

#else

bool junit_available() { return false; }

// Callers can tell this from a written document by the empty result, and error then holds the
// reason.
std::string junit_xml(const Record&, std::string& error) {
  error = "junit.xml is not written by this build (it has no XML library)";
  return {};
}

#endif

}  // namespace bthw::record
