// The limit options and their verdict on one result.
#include "cli/op_limits.h"

#include <cmath>

#include "plan/numbers.h"

namespace bthw::tool {

namespace {

Limits& limits_of(OpLimits& limits, const std::string& name) {
  for (auto& [measurement, entry] : limits.step.limits) {
    if (measurement == name) return entry;
  }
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

}  // namespace

void add_le_rx_limits(CLI::App* app, OpLimits& limits, CLI::Option* expected,
                      CLI::Option* expected_rate) {
  limits.step.op = "le-rx";
  add_bound(app, "--min-packets", limits, "packets", &Limits::min,
            "Limit: FAIL with fewer packets counted");
  add_bound(app, "--min-rate", limits, "packets_per_s", &Limits::min,
            "Limit: FAIL below this many packets per second");
  CLI::Option* max_per =
      add_bound(app, "--max-per", limits, "packet_error_rate", &Limits::max,
                "Limit: FAIL above this packet error rate (a fraction: 0.308 is the LE sensitivity "
                "limit for 37-byte payloads); needs --expected or --expected-rate");
  CLI::Option* marginal_per =
      add_bound(app, "--marginal-per", limits, "packet_error_rate", &Limits::marginal_max,
                "Limit: MARGINAL above this packet error rate; needs --expected or "
                "--expected-rate");
  // An error rate needs what the tester sent, as a count or as a rate.
  app->parse_complete_callback([=] {
    for (CLI::Option* option : {max_per, marginal_per}) {
      if (*option && !*expected && !*expected_rate) {
        throw CLI::RequiresError(option->get_name(), "--expected or --expected-rate");
      }
    }
  });
}

void add_inquiry_limits(CLI::App* app, OpLimits& limits) {
  limits.step.op = "inquiry";
  add_bound(app, "--min-devices", limits, "devices", &Limits::min,
            "Limit: FAIL with fewer devices found");
  app->add_option_function<std::vector<std::string>>(
         "--require-address",
         [&limits](const std::vector<std::string>& addresses) {
           for (auto address : addresses) {
             for (char& c : address) c = static_cast<char>(std::tolower(c));
             limits.step.required_addresses.push_back(address);
           }
         },
         "Limit: FAIL unless this address (00:11:22:33:44:55) is found; may be repeated")
      ->type_name("ADDRESS")
      ->check([](const std::string& address) {
        bool ok = address.size() == 17;
        for (std::size_t i = 0; ok && i < address.size(); ++i) {
          ok = i % 3 == 2 ? address[i] == ':'
                          : std::isxdigit(static_cast<unsigned char>(address[i])) != 0;
        }
        return ok ? std::string() : "'" + address + "' is not an address like 00:11:22:33:44:55";
      });
}

bool apply_limits(const OpLimits& limits, Result& result) {
  if (limits.step.limits.empty() && limits.step.required_addresses.empty()) return true;
  if (!result.ok) return true;
  for (const auto& [name, entry] : limits.step.limits) {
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
    if (!measurement.judged()) continue;
    verdict = worst(verdict, measurement.verdict);
    judged.push_back(measurement_json(measurement, record::MeasurementForm::kLine));
    // The option's own number, as it was given: a fraction stays one.
    const auto shown = [](double value) { return text("%g", value); };
    notes +=
        "; " + measurement.name + " " +
        (std::isnan(measurement.value) ? std::string("not measured") : shown(measurement.value)) +
        " [" + record::limits_text(*measurement.limits, shown) + "] " +
        verdict_name(measurement.verdict);
  }
  result.verdict = verdict_name(verdict);
  result.values["verdict"] = result.verdict;
  result.values["measurements"] = judged;
  result.summary += notes;
  return verdict != Verdict::kFail;
}

}  // namespace bthw::tool
