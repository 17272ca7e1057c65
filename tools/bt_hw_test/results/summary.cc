// The figures of a results database, from two reads: the runs in the window, then their
// measurements; the rest is counted here.
#include "results/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <unordered_map>

namespace bthw::results {

namespace {

// Reads the runs and then their measurements through the same filter, counts yields, failures and
// spreads per plan in memory, and renders the result as JSON or aligned text. The first read gives
// each run a plan index and an order number, kept in a map by run id; the second read looks each
// measurement up in that map, so the two cannot be swapped. PASS and MARGINAL both count as
// passed, and a verdict other than PASS, MARGINAL or FAIL stays out of the yields. Both renderers
// work from the finished figures alone and never touch the database.
bool judged(const std::string& verdict) {
  return verdict == "PASS" || verdict == "MARGINAL" || verdict == "FAIL";
}
bool passed(const std::string& verdict) { return verdict == "PASS" || verdict == "MARGINAL"; }

// Returns a reference into the value itself, so it holds only as long as the row does. A value
// that is not text yields the static empty string, which has to be static for the reference to
// outlive the call.
const std::string& text_of(const Value& value) {
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr ? *text : kEmpty;
}
// A double is cut toward zero, so 2.9 gives 2, and a null or text gives 0.
std::int64_t integer_of(const Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (const auto* d = std::get_if<double>(&value)) return static_cast<std::int64_t>(*d);
  return 0;
}
// Keeps "no number" apart from 0: a limit that is null or text comes back as nullopt, while an
// integer 3 becomes 3.0.
std::optional<double> number_of(const Value& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return static_cast<double>(*n);
  return std::nullopt;
}

// " WHERE ..." over runs r, and the values it binds.
std::string where(const Filter& filter, std::vector<Value>& parameters) {
  // The condition that is true for each row lets the filters below start with AND in whatever
  // combination they are set. Each "?" is added together with its value, so the values stay in the
  // order of the placeholders.
  std::string sql = " WHERE 1 = 1";
  if (filter.plan) {
    sql += " AND r.plan_name = ?";
    parameters.emplace_back(*filter.plan);
  }
  if (filter.since) {
    sql += " AND r.started_utc >= ?";
    parameters.emplace_back(*filter.since);
  }
  if (filter.until) {
    // The end is exclusive while the start is inclusive, so since 2026-12-24T00:00:00Z and until
    // 2026-12-25T00:00:00Z cover exactly one day, and adjoining windows share no run.
    sql += " AND r.started_utc < ?";
    parameters.emplace_back(*filter.until);
  }
  return sql;
}

// One measured value with the keys that put it in time order: the run first, then the step and the
// position within that run.
struct Sample {
  std::int64_t order;  // of the run's start among all runs read
  std::int64_t step;
  std::int64_t position;
  double value;
};

// What is gathered for one (plan, step name, measurement name) while the rows come in. The limits,
// the unit and the place in the listing come from the newest run seen so far; the samples come
// from each run.
struct Group {
  std::size_t plan;
  MeasurementFigures figures;
  std::vector<Sample> samples;
  // Below the first order number, 0, so that the first row of a group always sets the limits.
  std::int64_t latest = -1;  // the order whose limits are kept
  std::int64_t step = 0;
  std::int64_t position = 0;
  // Whether the latest run had a limit of some kind, marginal ones included; groups without one
  // are left out of the figures.
  bool limited = false;
};

// Six significant digits, so 0.1 prints as 0.1 and 1234567 as 1.23457e+06.
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}
std::string optional_number(const std::optional<double>& value) {
  return value ? number(*value) : "-";
}
std::string percent(const std::optional<double>& share) {
  if (!share) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %%", *share * 100);
  return buffer;
}

// Rows of cells as columns padded to their widest cell; `right` marks the columns of numbers.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right,
                  const std::string& indent) {
  // One width for each entry of `right`, so a row must not have more cells than that; a shorter
  // row is fine. Widths are counted in bytes.
  std::vector<std::size_t> widths(right.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = indent;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(widths[c] - row[c].size(), ' ');
      if (c > 0) line += "  ";
      // Padding goes before a number and after a text, which lines numbers up at their right edge.
      line += right[c] ? pad + row[c] : row[c] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

// The bounds are compared with started_utc as text, so each accepted form is brought to the one
// fixed-width form, in which text order is time order: "2026-12-24" becomes
// "2026-12-24T00:00:00Z".
std::optional<std::string> utc_bound(const std::string& text) {
  static const std::regex kForm(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?Z?)?)");
  std::smatch match;
  if (!std::regex_match(text, match, kForm)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(match[1]) - 1900;
  tm.tm_mon = std::stoi(match[2]) - 1;
  tm.tm_mday = std::stoi(match[3]);
  tm.tm_hour = match[4].matched ? std::stoi(match[4]) : 0;
  tm.tm_min = match[5].matched ? std::stoi(match[5]) : 0;
  tm.tm_sec = match[6].matched ? std::stoi(match[6]) : 0;
  // timegm normalises its argument in place, so the fields as typed are kept for the comparison:
  // 2026-02-30 turns into March 2, the months differ, and the text is refused.
  const std::tm given = tm;
  const std::time_t time = timegm(&tm);
  // A day or an hour out of range comes back as another date.
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
      tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec) {
    return std::nullopt;
  }
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&time, &tm));
  return std::string(buffer);
}

std::optional<double> cpk_of(double mean, std::optional<double> stdev, std::optional<double> lower,
                             std::optional<double> upper) {
  // Written as !(x > 0) so that a NaN deviation is refused along with zero and negative ones.
  if (!stdev || !(*stdev > 0) || (!lower && !upper)) return std::nullopt;
  std::optional<double> least;
  // With mean 5, deviation 1 and limits 2 and 11, the upper side gives 6 / 3 = 2 and the lower
  // side 3 / 3 = 1, so the result is 1. With one limit its side alone counts, and a mean beyond a
  // limit makes the result negative.
  if (upper) least = (*upper - mean) / (3 * *stdev);
  if (lower) {
    const double below = (mean - *lower) / (3 * *stdev);
    least = least ? std::min(*least, below) : below;
  }
  return least;
}

std::vector<PlanFigures> summarize(Database& db, const Filter& filter) {
  std::vector<PlanFigures> plans;
  // By run id. It carries the plan's index in `plans` and the run's order number over to the
  // second read.
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::int64_t>> runs;  // plan, order
  {
    std::vector<Value> parameters;
    const std::string sql =
        "SELECT r.id, r.unit, r.plan_name, r.started_utc, r.verdict FROM runs r" +
        where(filter, parameters) +
        " ORDER BY r.plan_name, r.started_utc, COALESCE(r.ended_utc, r.started_utc), r.id";
    // Each unit's judged verdicts in time order, per plan.
    std::vector<std::map<std::string, std::vector<bool>>> units;
    // Keyed by the date text, so walking the map gives the days in calendar order.
    std::vector<std::map<std::string, DayFigures>> days;
    std::int64_t order = 0;
    db.each(sql, parameters, [&](const Row& row) {
      const std::string& plan = text_of(row[2]);
      // The rows come sorted by plan name, so a new name means a new plan. `plans`, `units` and
      // `days` grow together here and share one index.
      if (plans.empty() || plans.back().plan != plan) {
        plans.push_back({});
        plans.back().plan = plan;
        units.emplace_back();
        days.emplace_back();
      }
      auto& figures = plans.back();
      // The number rises with start time within a plan but starts over for none, so order numbers
      // tell earlier from later only between runs of the same plan, which is how the groups use
      // them.
      runs[integer_of(row[0])] = {plans.size() - 1, order++};
      ++figures.runs;
      const std::string& verdict = text_of(row[4]);
      if (verdict == "ERROR") ++figures.station_errors;
      if (verdict == "ABORTED") ++figures.aborted;
      const std::string& unit = text_of(row[1]);
      auto& history = units.back();
      if (!unit.empty()) {
        // Creates the unit's entry even when this run is not judged, so a unit with nothing but
        // ERROR or ABORTED runs still counts in `units` though not in `judged_units`. A run
        // without a serial counts as a run and for its day, but for no unit.
        auto& verdicts = history[unit];
        if (judged(verdict)) verdicts.push_back(passed(verdict));
      }
      if (judged(verdict)) {
        // The first ten characters of the start time are its UTC date.
        const std::string day = text_of(row[3]).substr(0, 10);
        auto& d = days.back()[day];
        d.day = day;
        ++d.judged;
        if (passed(verdict)) ++d.passed;
      }
    });
    for (std::size_t p = 0; p < plans.size(); ++p) {
      auto& figures = plans[p];
      figures.units = static_cast<long>(units[p].size());
      // A unit judged FAIL and then PASS adds nothing to first_passed, one to final_passed and one
      // to retested_units. An ERROR run between the two changes none of this, as it never entered
      // the list.
      for (const auto& [unit, verdicts] : units[p]) {
        if (verdicts.empty()) continue;
        ++figures.judged_units;
        if (verdicts.front()) ++figures.first_passed;
        if (verdicts.back()) ++figures.final_passed;
        if (verdicts.size() > 1) ++figures.retested_units;
      }
      // Without a judged unit the yields stay unset, which also avoids dividing by zero.
      if (figures.judged_units > 0) {
        figures.first_pass_yield =
            static_cast<double>(figures.first_passed) / static_cast<double>(figures.judged_units);
        figures.final_yield =
            static_cast<double>(figures.final_passed) / static_cast<double>(figures.judged_units);
      }
      for (auto& [day, d] : days[p]) figures.days.push_back(d);
    }
  }
  if (plans.empty()) return plans;

  std::unordered_map<std::string, std::size_t> index;
  std::vector<Group> groups;
  // One map per plan, sorted by step and measurement name; that order later settles ties in the
  // Pareto.
  std::vector<std::map<std::pair<std::string, std::string>, long>> failures(plans.size());
  {
    std::vector<Value> parameters;
    const std::string sql =
        "SELECT m.run, m.step, m.position, m.step_name, m.name, m.value, m.verdict, m.limit_min, "
        "m.limit_max, m.equals, m.marginal_min, m.marginal_max, m.unit FROM measurements m JOIN "
        "runs r ON r.id = m.run" +
        where(filter, parameters);
    std::string key;
    db.each(sql, parameters, [&](const Row& row) {
      const auto run = runs.find(integer_of(row[0]));
      // A measurement whose run the first read did not return has no plan or order to go by and is
      // passed over.
      if (run == runs.end()) return;
      const auto [plan, order] = run->second;
      const std::string& step = text_of(row[3]);
      const std::string& name = text_of(row[4]);
      if (text_of(row[6]) == "FAIL") ++failures[plan][{step, name}];
      // The zero bytes keep the parts apart: without them step "ab" with name "c" and step "a"
      // with name "bc" would share a key.
      key.assign(std::to_string(plan)).append(1, '\0').append(step).append(1, '\0').append(name);
      // The map holds an index rather than a pointer, since `groups` may move its elements as it
      // grows. try_emplace leaves an existing entry alone.
      auto [at, added] = index.try_emplace(key, groups.size());
      if (added) {
        groups.push_back({});
        groups.back().plan = plan;
        groups.back().figures.step = step;
        groups.back().figures.name = name;
      }
      Group& group = groups[at->second];
      const auto value = number_of(row[5]).value_or(0);
      const std::int64_t step_position = integer_of(row[1]);
      const std::int64_t position = integer_of(row[2]);
      group.samples.push_back({order, step_position, position, value});
      // This query has no ORDER BY, so the newest run is found by comparing. Further rows of the
      // same run fail the strict comparison, and the first one read keeps its limits.
      if (order > group.latest) {
        group.latest = order;
        group.step = step_position;
        group.position = position;
        const auto min = number_of(row[7]);
        const auto max = number_of(row[8]);
        const auto equals = number_of(row[9]);
        // An equals limit of 5 without min and max serves as both the lower and the upper limit.
        group.figures.lower = min ? min : equals;
        group.figures.upper = max ? max : equals;
        // Marginal limits alone are enough to list the measurement, but with neither lower nor
        // upper set it gets no Cpk.
        group.limited = min || max || equals || number_of(row[10]) || number_of(row[11]);
        group.figures.unit = text_of(row[12]);
      }
    });
  }
  // Measurements in the order of the latest run's steps.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return std::tie(a.plan, a.step, a.position, a.figures.step, a.figures.name) <
           std::tie(b.plan, b.step, b.position, b.figures.step, b.figures.name);
  });
  for (auto& group : groups) {
    if (!group.limited) continue;
    auto& samples = group.samples;
    // Puts the values in time order, whatever order the rows were read in.
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
      return std::tie(a.order, a.step, a.position) < std::tie(b.order, b.step, b.position);
    });
    auto& f = group.figures;
    f.n = static_cast<long>(samples.size());
    f.values.reserve(samples.size());
    double sum = 0;
    // A group is created only along with its first sample, so front() exists.
    f.min = samples.front().value;
    f.max = samples.front().value;
    for (const auto& s : samples) {
      f.values.push_back(s.value);
      sum += s.value;
      f.min = std::min(f.min, s.value);
      f.max = std::max(f.max, s.value);
    }
    f.mean = sum / static_cast<double>(f.n);
    if (f.n > 1) {
      // For the values 1, 2 and 3 the mean is 2 and the squares add up to 2; divided by n - 1 = 2
      // that gives a deviation of 1.
      double squares = 0;
      for (const double v : f.values) squares += (v - f.mean) * (v - f.mean);
      f.stdev = std::sqrt(squares / static_cast<double>(f.n - 1));
    }
    f.cpk = cpk_of(f.mean, f.stdev, f.lower, f.upper);
    // Moves the figures out, so the group's must not be read after this.
    plans[group.plan].measurements.push_back(std::move(f));
  }
  for (std::size_t p = 0; p < plans.size(); ++p) {
    for (const auto& [pair, count] : failures[p]) {
      plans[p].pareto.push_back({pair.first, pair.second, count});
    }
    // Most failures first; being stable, the sort leaves equal counts in order of step and
    // measurement name.
    std::stable_sort(
        plans[p].pareto.begin(), plans[p].pareto.end(),
        [](const ParetoEntry& a, const ParetoEntry& b) { return a.failures > b.failures; });
  }
  return plans;
}

record::Json summary_json(const std::vector<PlanFigures>& plans) {
  using Json = record::Json;
  // A missing figure becomes null, so a reader can tell a yield without judged units from a yield
  // of 0.
  const auto optional = [](const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  Json out = {{"plans", Json::array()}};
  for (const auto& p : plans) {
    Json plan = {{"plan", p.plan},
                 {"units", p.units},
                 {"runs", p.runs},
                 {"first_pass_yield", optional(p.first_pass_yield)},
                 {"final_yield", optional(p.final_yield)},
                 {"retested_units", p.retested_units},
                 {"station_errors", p.station_errors},
                 {"aborted", p.aborted},
                 {"pareto", Json::array()},
                 {"measurements", Json::array()}};
    for (const auto& e : p.pareto) {
      plan["pareto"].push_back(
          {{"step", e.step}, {"measurement", e.measurement}, {"failures", e.failures}});
    }
    for (const auto& m : p.measurements) {
      plan["measurements"].push_back({{"step", m.step},
                                      {"name", m.name},
                                      {"n", m.n},
                                      {"mean", m.mean},
                                      {"stdev", optional(m.stdev)},
                                      {"min", m.min},
                                      {"max", m.max},
                                      {"cpk", optional(m.cpk)}});
    }
    out["plans"].push_back(std::move(plan));
  }
  return out;
}

std::string summary_text(const std::vector<PlanFigures>& plans) {
  if (plans.empty()) return "no runs\n";
  std::string out;
  for (const auto& p : plans) {
    if (!out.empty()) out += "\n";
    out += "plan " + p.plan + ": " + std::to_string(p.units) + " unit" + (p.units == 1 ? "" : "s") +
           ", " + std::to_string(p.runs) + " run" + (p.runs == 1 ? "" : "s") + "\n";
    // The yields are shares of the judged units, so this count can be lower than the unit count in
    // the plan's heading.
    const auto of = [&](long n) {
      return "(" + std::to_string(n) + " of " + std::to_string(p.judged_units) + " units)";
    };
    out += table({{"first-pass yield", percent(p.first_pass_yield), of(p.first_passed)},
                  {"final yield", percent(p.final_yield), of(p.final_passed)},
                  {"retested units", std::to_string(p.retested_units), ""},
                  {"station errors", std::to_string(p.station_errors), "(ERROR runs, not judged)"},
                  {"aborted", std::to_string(p.aborted), "(ABORTED runs, not judged)"}},
                 {false, true, false}, "  ");
    if (!p.pareto.empty()) {
      std::vector<std::vector<std::string>> rows = {{"failing step", "measurement", "failures"}};
      for (const auto& e : p.pareto) {
        rows.push_back({e.step, e.measurement, std::to_string(e.failures)});
      }
      out += "\n" + table(rows, {false, false, true}, "  ");
    }
    if (!p.measurements.empty()) {
      std::vector<std::vector<std::string>> rows = {
          {"step", "measurement", "n", "mean", "stdev", "min", "max", "Cpk"}};
      // These rows must keep to the eight columns of the heading and of the alignment list below.
      for (const auto& m : p.measurements) {
        rows.push_back({m.step, m.name, std::to_string(m.n), number(m.mean),
                        optional_number(m.stdev), number(m.min), number(m.max),
                        m.cpk ? number(*m.cpk) : "-"});
      }
      out += "\n" + table(rows, {false, false, true, true, true, true, true, true}, "  ");
    }
  }
  return out;
}

}  // namespace bthw::results
