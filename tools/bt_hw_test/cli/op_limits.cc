// The limit options and their verdict on one result.
#include "cli/op_limits.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "plan/numbers.h"

namespace bthw::tool {

namespace {

// Turns limit options into the limits of a PlanStep, then judges one operation's result by them.
// add_limit_options registers the options before parsing; their callbacks fill the OpLimits while
// the command line is parsed, so that object must stay in place until then. limits_of lets several
// bounds of one measurement share one entry, whatever their order. After the operation has run,
// apply_limits passes the step and the reported values to measure() and writes the verdict back
// into the Result.
Limits& limits_of(OpLimits& limits, const std::string& name) {
  for (auto& [measurement, entry] : limits.step.limits) {
    if (measurement == name) return entry;
  }
  // This reference points into the vector, and the next new measurement may move the entries, so
  // callers use it at once and don't keep it.
  return limits.step.limits.emplace_back(name, Limits{}).second;
}

// An option whose number goes into one bound of one measurement's limits.
CLI::Option* add_bound(CLI::App* app, const std::string& option, OpLimits& limits,
                       const std::string& measurement, std::optional<double> Limits::*bound,
                       const std::string& help) {
  return app
      ->add_option_function<std::string>(
          option,
          [&limits, measurement, bound, option](const std::string& value) {
            // strtod stops at the first character it can't use, so "0.3x" is refused by the *end
            // test. An empty text needs its own test, because there *end is already the
            // terminator; isfinite refuses "nan", "inf" and overflow such as 1e999.
            char* end = nullptr;
            const double number = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !std::isfinite(number)) {
              throw CLI::ValidationError(option, "'" + value + "' is not a number");
            }
            limits_of(limits, measurement).*bound = number;
          },
          help)
      ->type_name("NUMBER");
}

// --require-address: each address given must be found.
void add_required_addresses(CLI::App* app, OpLimits& limits) {
  app->add_option_function<std::vector<std::string>>(
         "--require-address",
         [&limits](const std::vector<std::string>& addresses) {
           // Copied by value so that it can be lowered: AA:BB and aa:bb are stored alike. The
           // check below runs before this callback, so tolower meets only hex digits and colons.
           for (auto address : addresses) {
             for (char& c : address) c = static_cast<char>(std::tolower(c));
             limits.step.required_addresses.push_back(address);
           }
         },
         "Limit: FAIL unless this address (00:11:22:33:44:55) is found; may be repeated")
      ->type_name("ADDRESS")
      ->check([](const std::string& address) {
        // Six pairs and five colons make 17 characters, with the colons at indexes 2, 5, 8, 11 and
        // 14, where i % 3 is 2. A wrong length skips the loop.
        bool ok = address.size() == 17;
        for (std::size_t i = 0; ok && i < address.size(); ++i) {
          ok = i % 3 == 2 ? address[i] == ':'
                          : std::isxdigit(static_cast<unsigned char>(address[i])) != 0;
        }
        return ok ? std::string() : "'" + address + "' is not an address like 00:11:22:33:44:55";
      });
}

}  // namespace

void add_limit_options(CLI::App* app, const Operation& row, OpLimits& limits,
                       const std::vector<CLI::Option*>& sent) {
  limits.step.op = row.name;
  std::vector<CLI::Option*> need_sent;
  for (const auto& option : row.limit_options) {
    // Indexed by the numeric value of option.bound, so the order here must follow that
    // enumeration.
    static constexpr std::optional<double> Limits::*kBounds[] = {
        &Limits::min, &Limits::max, &Limits::marginal_min, &Limits::marginal_max};
    CLI::Option* added = add_bound(app, option.names, limits, option.measurement,
                                   kBounds[static_cast<int>(option.bound)], option.help);
    for (const auto& measurement : row.measurements) {
      if (measurement.needs_expected && std::string(measurement.name) == option.measurement) {
        need_sent.push_back(added);
      }
    }
  }
  // An error rate needs what the tester sent, as a count or as a rate.
  if (!need_sent.empty()) {
    std::vector<std::string> names;
    names.reserve(sent.size());
    for (const auto* option : sent) names.push_back(option->get_name());
    // Checked once parsing is complete, since the option that tells what was sent may follow the
    // limit on the command line. The vectors are captured by copy because they are locals of this
    // function. If `sent` is empty, giving such a limit is always an error.
    app->parse_complete_callback([need_sent, sent, names] {
      for (CLI::Option* option : need_sent) {
        if (*option && std::none_of(sent.begin(), sent.end(),
                                    [](const CLI::Option* given) { return given->count() > 0; })) {
          throw CLI::RequiresError(option->get_name(), listed(names));
        }
      }
    });
  }
  if (row.finds_addresses) add_required_addresses(app, limits);
}

bool apply_limits(const OpLimits& limits, Result& result) {
  if (limits.step.limits.empty() && limits.step.required_addresses.empty()) return true;
  // A failed operation keeps its own error and gets no verdict; true here means only that no limit
  // was broken.
  if (!result.ok) return true;
  for (const auto& [name, entry] : limits.step.limits) {
    // With max 0.3 and marginal_max 0.4, a value would fail before it could be marginal, so the
    // pair is refused as an error in place of a verdict.
    if (entry.marginal_max && entry.max && *entry.marginal_max > *entry.max) {
      result.ok = false;
      result.error = text("the marginal band (above %g) lies outside the limit (max %g)",
                          *entry.marginal_max, *entry.max);
      return false;
    }
  }
  Verdict verdict = Verdict::kPass;
  Json judged = Json::array();
  std::string notes;
  for (const auto& measurement : measure(limits.step, limits.step.limits, result.values)) {
    // Must come first: the note below dereferences measurement.limits.
    if (!measurement.judged()) continue;
    verdict = worst(verdict, measurement.verdict);
    judged.push_back(measurement_json(measurement, record::JsonForm::kLine));
    // A fraction as every view shows one: in per cent.
    const auto shown = [&measurement](double value) {
      return record::is_fraction(measurement.unit) ? record::fraction_text(value)
                                                   : text("%g", value);
    };
    notes +=
        "; " + measurement.name + " " +
        (std::isnan(measurement.value) ? std::string("not measured") : shown(measurement.value)) +
        " [" + record::limits_text(*measurement.limits) + "] " + verdict_name(measurement.verdict);
  }
  result.verdict = verdict_name(verdict);
  result.values["verdict"] = result.verdict;
  result.values["measurements"] = judged;
  result.summary += notes;
  // A FAIL leaves result.ok true, as the library calls did succeed; the caller learns of it from
  // this return value. MARGINAL returns true.
  return verdict != Verdict::kFail;
}

}  // namespace bthw::tool
