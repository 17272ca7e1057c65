// The dashboard page: self-contained, one chart of each kind where the figures call for it, and
// what it names escaped.
#include "results/dashboard.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace bthw::results;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

PlanFigures plan_figures() {
  PlanFigures p;
  p.plan = "line <3> & \"co\"";
  p.units = 4;
  p.runs = 6;
  p.judged_units = 4;
  p.first_passed = 2;
  p.final_passed = 3;
  p.first_pass_yield = 0.5;
  p.final_yield = 0.75;
  p.pareto = {{"le-rx ch 17", "packet_error_rate", 3}, {"inquiry", "devices", 1}};
  MeasurementFigures per;
  per.step = "le-rx ch 17";
  per.name = "packet_error_rate";
  per.n = 4;
  per.values = {0.05, 0.4, 0.5, 0.1};
  per.mean = 0.2625;
  per.stdev = 0.2136;
  per.min = 0.05;
  per.max = 0.5;
  per.upper = 0.308;
  per.cpk = 0.07;
  MeasurementFigures flat = per;
  flat.step = "test-mode";
  flat.name = "monitor_stopped";
  flat.values = {1, 1, 1, 1};
  flat.mean = flat.min = flat.max = 1;
  flat.stdev = 0;
  flat.cpk.reset();
  flat.lower = flat.upper = 1;
  p.measurements = {per, flat};
  p.days = {{"2026-12-20", 3, 1}, {"2026-12-21", 3, 2}};
  return p;
}

TEST(Dashboard, OnePageWithEveryChartAndNothingFetched) {
  const std::string page = dashboard_html({plan_figures()}, {}, "sqlite:records/results.sqlite");
  // Nothing from elsewhere: no address, no linked file, no external script or style.
  for (const char* part : {"http:", "https:", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(count(page, "<svg class=\"yield\""), 1u);
  EXPECT_EQ(count(page, "class=\"day\""), 2u);
  EXPECT_EQ(count(page, "<svg class=\"pareto\""), 1u);
  EXPECT_EQ(count(page, "<rect class=\"bar\""), 2u);
  EXPECT_NE(page.find("data-failures=\"3\""), std::string::npos);
  EXPECT_EQ(count(page, "<svg class=\"histogram\""), 2u);
  EXPECT_EQ(count(page, "<svg class=\"control\""), 2u);
  // The error rate's histogram has its upper limit; its control chart the mean and ±3σ.
  EXPECT_NE(page.find("max 0.308"), std::string::npos);
  EXPECT_NE(page.find("+3σ"), std::string::npos);
  EXPECT_EQ(count(page, "class=\"values\" data-count=\"4\""), 2u);
  // Every value counted once in the histogram's bins.
  const std::regex bin("class=\"bin\"[^>]*data-count=\"(\\d+)\"");
  long binned = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), bin); it != std::sregex_iterator();
       ++it) {
    binned += std::stol((*it)[1]);
  }
  EXPECT_EQ(binned, 8);
  // Names are text, never markup.
  EXPECT_EQ(page.find("line <3>"), std::string::npos);
  EXPECT_NE(page.find("line &lt;3&gt; &amp; &quot;co&quot;"), std::string::npos);
  EXPECT_EQ(count(page, "<script>"), 1u);
}

TEST(Dashboard, NoRunsNoJudgedRunAndNoFailureAreSaid) {
  EXPECT_NE(dashboard_html({}, {}, "x").find("No runs."), std::string::npos);
  PlanFigures aborted;
  aborted.plan = "p";
  aborted.runs = 1;
  aborted.aborted = 1;
  const std::string page = dashboard_html({aborted}, {}, "x");
  EXPECT_NE(page.find("No judged runs."), std::string::npos);
  EXPECT_NE(page.find("No failing measurement."), std::string::npos);
  EXPECT_NE(page.find("No measurement with limits."), std::string::npos);
}

}  // namespace
