// The line's figures over the runs in a results database: per plan the units, runs, first-pass
// and final yield, retests, station errors and aborted runs, the Pareto of failing
// (step, measurement) pairs, and per limited measurement its spread and Cpk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/record.h"
#include "results/database.h"

namespace bthw::results {

struct Filter {
  std::optional<std::string> plan;   // plan name
  std::optional<std::string> since;  // runs started at or after, 2026-12-24T03:00:00Z
  std::optional<std::string> until;  // runs started before
};

// "2026-12-24", "2026-12-24T03:00Z", "2026-12-24T03:00:00Z" (the Z may be left out) as the full
// form; nullopt for anything else.
std::optional<std::string> utc_bound(const std::string& text);

struct ParetoEntry {
  std::string step;
  std::string measurement;
  long failures = 0;
};

struct MeasurementFigures {
  std::string step;
  std::string name;
  std::string unit;
  long n = 0;
  double mean = 0;
  std::optional<double> stdev;  // n - 1 in the denominator; none below two values
  double min = 0;
  double max = 0;
  std::optional<double> cpk;
  // The limits of its latest run, which the Cpk is taken against.
  std::optional<double> lower;  // min (or equals)
  std::optional<double> upper;  // max (or equals)
  std::vector<double> values;   // in the order of the runs' start
};

struct DayFigures {
  std::string day;  // 2026-12-24
  long judged = 0;
  long passed = 0;
};

struct PlanFigures {
  std::string plan;
  long units = 0;
  long runs = 0;
  long judged_units = 0;
  long first_passed = 0;
  long final_passed = 0;
  std::optional<double> first_pass_yield;  // first_passed / judged_units
  std::optional<double> final_yield;
  long retested_units = 0;
  long station_errors = 0;
  long aborted = 0;
  std::vector<ParetoEntry> pareto;
  std::vector<MeasurementFigures> measurements;
  std::vector<DayFigures> days;
};

// The figures of every plan with runs in `filter`, by plan name. Throws DatabaseError.
std::vector<PlanFigures> summarize(Database& db, const Filter& filter);

// Cpk of values with this mean and standard deviation against the limits: the least of
// (upper - mean) / 3σ and (mean - lower) / 3σ; none without a limit or without spread.
std::optional<double> cpk_of(double mean, std::optional<double> stdev, std::optional<double> lower,
                             std::optional<double> upper);

record::Json summary_json(const std::vector<PlanFigures>& plans);
std::string summary_text(const std::vector<PlanFigures>& plans);

}  // namespace bthw::results
