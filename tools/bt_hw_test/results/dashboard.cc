// The dashboard page, drawn here as SVG; the script only shows a point's figures on hover.
#include "results/dashboard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "views/page.h"

namespace bthw::results {

namespace {

std::string escaped(const std::string& text) { return record::html_escaped(text); }

// Text with a fixed number of decimals, used for coordinates and percentages; one decimal is the
// default, so 66.666 gives "66.7".
std::string fixed(double value, int digits = 1) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}
// Measured values span many magnitudes, so they get six significant digits rather than fixed
// decimals: 1234.5678 gives "1234.57" and 0.0000125 gives "1.25e-05".
std::string shown(double value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}
// Turns a fraction into a percentage, 0.9876 into "98.8 %"; a share with no value shows as "-"
// rather than as 0 %.
std::string share(const std::optional<double>& value) {
  return value ? fixed(*value * 100) + " %" : "-";
}

// All charts share this size in SVG units. The margins leave a plot 500 wide (560 - 48 - 12) and
// 138 high (180 - 12 - 30), which runs from x 48 to 548 and from y 12 down to 150.
constexpr double kWidth = 560;
constexpr double kHeight = 180;
constexpr double kLeft = 48;
constexpr double kRight = 12;
constexpr double kTop = 12;
constexpr double kBottom = 30;

// Maps [lo, hi] onto the plot's height, hi at the top.
struct Scale {
  double lo;
  double hi;
  // SVG's y grows downwards, hence the 1 - t. With lo 0 and hi 10, the value 10 lands at y 12, 5
  // at 81 and 0 at 150. Values outside the range are not clamped and land outside the plot.
  double y(double value) const {
    const double span = hi - lo;
    // When both ends are equal there is nothing to divide by, and everything goes to the middle of
    // the plot.
    const double t = span > 0 ? (value - lo) / span : 0.5;
    return kTop + (1 - t) * (kHeight - kTop - kBottom);
  }
};

// Leaves the element open: each chart appends its shapes and must add the closing tag itself. The
// label is escaped, `cls` goes in as it stands.
std::string svg_open(const std::string& cls, const std::string& label) {
  return "<svg class=\"" + cls + "\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(kHeight, 0) +
         "\" width=\"" + fixed(kWidth, 0) + "\" height=\"" + fixed(kHeight, 0) +
         "\" role=\"img\" aria-label=\"" + escaped(label) + "\">";
}

// With the default anchor the text ends at x, which suits labels left of the plot; "start" and
// "middle" make it begin at x or centre on it.
std::string axis_label(double x, double y, const std::string& text, const char* anchor = "end") {
  return "<text x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\" text-anchor=\"" + anchor + "\">" +
         escaped(text) + "</text>";
}

// A line across the plot, labelled at its right end (at its left with `left`).
std::string hline(double y, const std::string& cls, const std::string& label, bool left = false) {
  // The label sits 3 units above the line. The control chart puts its sigma labels at the right
  // and those of the mean and the limits at the left, which keeps the two groups apart.
  return "<line class=\"" + cls + "\" x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kWidth - kRight) +
         "\" y1=\"" + fixed(y) + "\" y2=\"" + fixed(y) + "\"/>" +
         (left ? axis_label(kLeft + 4, y - 3, label, "start")
               : axis_label(kWidth - kRight, y - 3, label));
}

std::string yield_chart(const PlanFigures& plan) {
  std::string out = "<h3>Yield over time</h3>";
  if (plan.days.empty()) return out + "<p>No judged runs.</p>";
  out += svg_open("yield", "share of judged runs that passed, per UTC day");
  const Scale scale{0, 1};
  out += axis_label(kLeft - 4, scale.y(1) + 4, "100 %") + axis_label(kLeft - 4, scale.y(0), "0 %");
  out += "<line class=\"axis\" x1=\"" + fixed(kLeft) + "\" x2=\"" + fixed(kWidth - kRight) +
         "\" y1=\"" + fixed(scale.y(0)) + "\" y2=\"" + fixed(scale.y(0)) + "\"/>";
  const double slot = (kWidth - kLeft - kRight) / static_cast<double>(plan.days.size());
  std::string points;
  for (std::size_t i = 0; i < plan.days.size(); ++i) {
    const auto& d = plan.days[i];
    // Needs a day with at least one judged run, as the rate is divided by that number.
    const double rate = static_cast<double>(d.passed) / static_cast<double>(d.judged);
    const double x = kLeft + slot * (static_cast<double>(i) + 0.5);
    points += (i == 0 ? "" : " ") + fixed(x) + "," + fixed(scale.y(rate));
    out += "<circle class=\"day\" cx=\"" + fixed(x) + "\" cy=\"" + fixed(scale.y(rate)) +
           "\" r=\"4\" data-day=\"" + d.day + "\" data-tip=\"" + d.day + ": " +
           std::to_string(d.passed) + " of " + std::to_string(d.judged) + " judged runs passed (" +
           fixed(rate * 100) + " %)\"/>";
    // Keeps the day labels to twelve at most by naming every k-th day, k being the count divided
    // by 12 and rounded up. With 30 days k is 41 / 12 = 3, so the days 0, 3, ... 27 get the 10
    // labels.
    if (plan.days.size() <= 12 || i % ((plan.days.size() + 11) / 12) == 0) {
      // Drops the first five characters, the year and its dash: "2026-12-24" becomes "12-24".
      out += axis_label(x, kHeight - 10, d.day.substr(5), "middle");
    }
  }
  out += "<polyline class=\"trend\" points=\"" + points + "\"/></svg>";
  return out;
}

// Relies on plan.pareto being sorted with the most failures first: the first entry sets the height
// of the scale, and the cut after 20 keeps the largest.
std::string pareto_chart(const PlanFigures& plan) {
  std::string out = "<h3>Failing (step, measurement)</h3>";
  if (plan.pareto.empty()) return out + "<p>No failing measurement.</p>";
  const std::size_t shown_count = std::min<std::size_t>(plan.pareto.size(), 20);
  // The total takes in the pairs that are not drawn as well, so with more than 20 pairs the
  // cumulative line ends below 100 %.
  long total = 0;
  for (const auto& e : plan.pareto) total += e.failures;
  const double most = static_cast<double>(plan.pareto.front().failures);
  out += svg_open("pareto",
                  "failures per step and measurement, most first, with the cumulative "
                  "share");
  const Scale scale{0, most};
  // The cumulative share has its own scale over the same plot height. With failures of 10, 6 and 4
  // the bars reach 100, 60 and 40 % of the height, while the line runs through 50, 80 and 100 %.
  const Scale cumulative{0, 1};
  out += axis_label(kLeft - 4, scale.y(most) + 4, std::to_string(plan.pareto.front().failures)) +
         axis_label(kLeft - 4, scale.y(0), "0");
  const double slot = (kWidth - kLeft - kRight) / static_cast<double>(shown_count);
  std::string points;
  long running = 0;
  for (std::size_t i = 0; i < shown_count; ++i) {
    const auto& e = plan.pareto[i];
    running += e.failures;
    const double x = kLeft + slot * static_cast<double>(i);
    const double top = scale.y(static_cast<double>(e.failures));
    // The bar fills the middle 80 % of its slot. An SVG rect is placed by its top edge, so the
    // height is the distance from there down to the zero line.
    out += "<rect class=\"bar\" x=\"" + fixed(x + slot * 0.1) + "\" y=\"" + fixed(top) +
           "\" width=\"" + fixed(slot * 0.8) + "\" height=\"" + fixed(scale.y(0) - top) +
           "\" data-step=\"" + escaped(e.step) + "\" data-measurement=\"" + escaped(e.measurement) +
           "\" data-failures=\"" + std::to_string(e.failures) + "\" data-tip=\"" +
           escaped(e.step + " " + e.measurement) + ": " + std::to_string(e.failures) +
           " failures\"/>";
    points += (i == 0 ? "" : " ") + fixed(x + slot * 0.5) + "," +
              fixed(cumulative.y(static_cast<double>(running) / static_cast<double>(total)));
    // Under a bar there is only room for its rank; the ordered list below the chart counts from 1
    // as well and gives the names.
    out += axis_label(x + slot * 0.5, kHeight - 10, std::to_string(i + 1), "middle");
  }
  out += "<polyline class=\"cumulative\" points=\"" + points + "\"/></svg>";
  out += "<ol class=\"pareto-names\">";
  for (std::size_t i = 0; i < shown_count; ++i) {
    const auto& e = plan.pareto[i];
    out += "<li>" + escaped(e.step) + " <code>" + escaped(e.measurement) +
           "</code>: " + std::to_string(e.failures) + "</li>";
  }
  out += "</ol>";
  if (shown_count < plan.pareto.size()) {
    out += "<p>" + std::to_string(plan.pareto.size() - shown_count) + " more pairs not drawn.</p>";
  }
  return out;
}

// The range a chart of `m` spans: its values, mean ± 3σ and, with `limits`, its limits.
std::pair<double, double> range_of(const MeasurementFigures& m, bool limits) {
  double lo = m.min;
  double hi = m.max;
  // Either limit may be missing, and without `limits` both are passed over: the control chart
  // decides for itself which of them to take in.
  for (const auto& limit : {m.lower, m.upper}) {
    if (limit && limits) {
      lo = std::min(lo, *limit);
      hi = std::max(hi, *limit);
    }
  }
  if (m.stdev) {
    lo = std::min(lo, m.mean - 3 * *m.stdev);
    hi = std::max(hi, m.mean + 3 * *m.stdev);
  }
  // Values that are all the same would give a range of no width, which the charts divide by. It is
  // widened by 10 % of the value each way, 5 becoming 4.5 to 5.5, or by 1 when the value is 0.
  if (hi <= lo) {
    const double pad = lo != 0 ? std::fabs(lo) * 0.1 : 1;
    lo -= pad;
    hi += pad;
  }
  return {lo, hi};
}

// Sorts the values into 20 bins of equal width over a range that takes in both limits, so the page
// shows how far the values keep from them.
std::string histogram(const MeasurementFigures& m) {
  constexpr int kBins = 20;
  const auto range = range_of(m, true);
  const double lo = range.first;
  const double hi = range.second;
  std::vector<long> bins(kBins, 0);
  for (const double v : m.values) {
    // The highest value falls one past the end and is clamped into the last bin. With a range of 0
    // to 10, 2.6 goes to bin 5, and 10 gives 20, which becomes 19.
    const int at = static_cast<int>((v - lo) / (hi - lo) * kBins);
    ++bins[static_cast<std::size_t>(std::clamp(at, 0, kBins - 1))];
  }
  const long most = *std::max_element(bins.begin(), bins.end());
  std::string out = svg_open("histogram", "histogram of " + m.step + " " + m.name);
  const double plot = kWidth - kLeft - kRight;
  const auto x_of = [&](double value) { return kLeft + (value - lo) / (hi - lo) * plot; };
  // With no values `most` is 0, so the scale puts every count at mid-height and the bars get a
  // height of zero.
  const Scale scale{0, static_cast<double>(most)};
  for (int b = 0; b < kBins; ++b) {
    const double top = scale.y(static_cast<double>(bins[static_cast<std::size_t>(b)]));
    const double from = lo + (hi - lo) * b / kBins;
    const double to = lo + (hi - lo) * (b + 1) / kBins;
    // A bin is 25 units wide; the bar is drawn 24 wide and shifted by half a unit, which leaves a
    // gap of one between neighbours.
    out += "<rect class=\"bin\" x=\"" + fixed(x_of(from) + 0.5) + "\" y=\"" + fixed(top) +
           "\" width=\"" + fixed(plot / kBins - 1) + "\" height=\"" + fixed(scale.y(0) - top) +
           "\" data-count=\"" + std::to_string(bins[static_cast<std::size_t>(b)]) +
           "\" data-tip=\"" + shown(from) + " to " + shown(to) + ": " +
           std::to_string(bins[static_cast<std::size_t>(b)]) + "\"/>";
  }
  for (const auto& [limit, word] : {std::pair{m.lower, "min"}, std::pair{m.upper, "max"}}) {
    if (!limit) continue;
    // range_of was asked to include the limits, so this x lies within the plot.
    const double x = x_of(*limit);
    // Near the right edge (x above 480) the label ends at the line and near the left one (x below
    // 88) it starts there, so that the text does not run out of the picture.
    out += "<line class=\"limit\" x1=\"" + fixed(x) + "\" x2=\"" + fixed(x) + "\" y1=\"" +
           fixed(kTop) + "\" y2=\"" + fixed(scale.y(0)) + "\"/>" +
           axis_label(x, kTop - 2, std::string(word) + " " + shown(*limit),
                      x > kWidth - 80  ? "end"
                      : x < kLeft + 40 ? "start"
                                       : "middle");
  }
  out += axis_label(kLeft, kHeight - 10, shown(lo), "start") +
         axis_label(kWidth - kRight, kHeight - 10, shown(hi)) +
         axis_label(kLeft - 4, scale.y(static_cast<double>(most)) + 4, std::to_string(most)) +
         "</svg>";
  return out;
}

// The values in time order about their mean ± 3σ; a limit far beyond them is named, not drawn,
// so that it does not flatten the values into a line.
std::string control_chart(const MeasurementFigures& m) {
  auto [lo, hi] = range_of(m, false);
  // Taken before the loop, so that a lower limit which widens the range does not also loosen what
  // counts as far for the upper one.
  const double span = hi - lo;
  std::string beyond;
  for (const auto& [limit, word] : {std::pair{m.lower, "min"}, std::pair{m.upper, "max"}}) {
    if (!limit) continue;
    // A limit may lie up to half the span outside the range. With a range of 10 to 20, a lower
    // limit of 6 is taken in and widens it to 6 to 20, while an upper limit of 40 is past 25 and
    // becomes "max 40 above".
    if (*limit >= lo - span / 2 && *limit <= hi + span / 2) {
      lo = std::min(lo, *limit);
      hi = std::max(hi, *limit);
    } else {
      beyond += std::string(beyond.empty() ? "" : ", ") + word + " " + shown(*limit) +
                (*limit > hi ? " above" : " below");
    }
  }
  const Scale scale{lo, hi};
  std::string out = svg_open("control", "control chart of " + m.step + " " + m.name);
  const double plot = kWidth - kLeft - kRight;
  // The number of gaps between values, but at least 1, so that no chart divides by zero.
  const double n = static_cast<double>(std::max<std::size_t>(m.values.size(), 2) - 1);
  std::string points;
  // A point such as " 548.0,150.0" takes 12 characters, so 14 for each avoids regrowing the string
  // on long series.
  points.reserve(m.values.size() * 14);
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    // The first value is at the left edge and the last at the right one: three values go to x 48,
    // 298 and 548. A single value goes to the middle.
    const double x = kLeft + plot * (m.values.size() == 1 ? 0.5 : static_cast<double>(i) / n);
    points += (i == 0 ? "" : " ") + fixed(x) + "," + fixed(scale.y(m.values[i]));
  }
  out += "<polyline class=\"values\" data-count=\"" + std::to_string(m.values.size()) +
         "\" points=\"" + points + "\"/>";
  out += hline(scale.y(m.mean), "mean", "mean " + shown(m.mean), true);
  // These two lines always fit the plot, since range_of widened the range to mean ± 3σ whenever
  // there is a standard deviation.
  if (m.stdev) {
    out += hline(scale.y(m.mean + 3 * *m.stdev), "sigma", "+3σ " + shown(m.mean + 3 * *m.stdev));
    out += hline(scale.y(m.mean - 3 * *m.stdev), "sigma", "−3σ " + shown(m.mean - 3 * *m.stdev));
  }
  // Tested against the widened range: a limit taken in above passes, one that was set aside fails
  // here and appears only in the text below.
  for (const auto& [limit, word] : {std::pair{m.lower, "min"}, std::pair{m.upper, "max"}}) {
    if (limit && *limit >= lo && *limit <= hi) {
      out += hline(scale.y(*limit), "limit", std::string(word) + " " + shown(*limit), true);
    }
  }
  if (!beyond.empty()) {
    // The space under the plot is free for this text, because this chart has no labels along its x
    // axis.
    out += "<text class=\"beyond\" x=\"" + fixed(kLeft + 4) + "\" y=\"" + fixed(kHeight - 10) +
           "\">limits off the chart: " + escaped(beyond) + "</text>";
  }
  out += axis_label(kLeft - 4, scale.y(hi) + 4, shown(hi)) +
         axis_label(kLeft - 4, scale.y(lo), shown(lo)) + "</svg>";
  return out;
}

// The class names are those the chart functions write, so a rename has to be made in both places.
// `pointer-events: none` on #tip keeps the box from becoming the element under the pointer, which
// would hide it again.
constexpr const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; } h2 { font-size: 18px; border-top: 1px solid #ccc; padding-top: 12px; }
h3 { font-size: 15px; margin-bottom: 4px; } h4 { font-size: 14px; margin: 12px 0 4px; }
table.figures td { padding: 1px 12px 1px 0; } table.figures td.n { text-align: right; }
svg { background: #fafafa; border: 1px solid #ddd; display: block; margin: 4px 0; }
svg text { font-size: 10px; fill: #555; }
.axis { stroke: #999; } .trend { fill: none; stroke: #2a7; stroke-width: 2; }
.day { fill: #2a7; } .bar { fill: #c44; } .cumulative { fill: none; stroke: #333; }
.bin { fill: #58a; } .limit { stroke: #c00; stroke-width: 1.5; }
.values { fill: none; stroke: #58a; stroke-width: 1; } .mean { stroke: #333; }
.sigma { stroke: #e90; stroke-dasharray: 4 3; }
.charts { display: flex; flex-wrap: wrap; gap: 12px; }
#tip { position: fixed; background: #222; color: #fff; padding: 2px 6px; border-radius: 3px;
       font-size: 12px; pointer-events: none; display: none; }
)";

// One listener serves the whole page: it looks at the element under the pointer and shows its
// data-tip, which days, bars and bins carry. Setting textContent means the tip is shown as text
// and not read as markup. It looks up #tip once when it runs, so that element must come before the
// script.
constexpr const char* kScript = R"(
(function () {
  var tip = document.getElementById("tip");
  document.addEventListener("mousemove", function (event) {
    var text = event.target.getAttribute && event.target.getAttribute("data-tip");
    if (!text) { tip.style.display = "none"; return; }
    tip.textContent = text;
    tip.style.left = (event.clientX + 12) + "px";
    tip.style.top = (event.clientY + 12) + "px";
    tip.style.display = "block";
  });
  document.body.setAttribute("data-ready", "1");
})();
)";

}  // namespace

// Builds the whole page as one string: the source and the filters in use, then a section for each
// plan with its figures, its two charts and its measurements. Names and filter texts are escaped
// as they are put in.
std::string dashboard_html(const std::vector<PlanFigures>& plans, const Filter& filter,
                           const std::string& source) {
  std::string out = record::page_head("bt-hw-test results", kStyle);
  // The paragraph stays open here so that the filters can be added to the same line; it is closed
  // after them.
  out += "<h1>Results</h1><p id=\"source\">" + escaped(source);
  if (filter.plan) out += ", plan " + escaped(*filter.plan);
  if (filter.since) out += ", since " + escaped(*filter.since);
  if (filter.until) out += ", until " + escaped(*filter.until);
  out += "</p>";
  if (plans.empty()) out += "<p>No runs.</p>";
  for (const auto& p : plans) {
    out += "<section class=\"plan\" data-plan=\"" + escaped(p.plan) + "\"><h2>" + escaped(p.plan) +
           "</h2><table class=\"figures\">";
    // Puts its arguments in unescaped, so it is only for the fixed texts and formatted numbers
    // used below; a name from a record would need escaped() first.
    const auto row = [&](const std::string& name, const std::string& value,
                         const std::string& note) {
      out.append("<tr><td>").append(name).append("</td><td class=\"n\">").append(value);
      out.append("</td><td>").append(note).append("</td></tr>");
    };
    // Both yields are shares of the judged units, not of all units or runs, and their notes give
    // that number.
    const std::string judged = " of " + std::to_string(p.judged_units) + " units";
    row("units", std::to_string(p.units), "");
    row("runs", std::to_string(p.runs), "");
    row("first-pass yield", share(p.first_pass_yield), std::to_string(p.first_passed) + judged);
    row("final yield", share(p.final_yield), std::to_string(p.final_passed) + judged);
    row("retested units", std::to_string(p.retested_units), "");
    row("station errors", std::to_string(p.station_errors), "ERROR runs, not judged");
    row("aborted", std::to_string(p.aborted), "ABORTED runs, not judged");
    out += "</table>" + yield_chart(p) + pareto_chart(p);
    out += "<h3>Measurements</h3>";
    if (p.measurements.empty()) out += "<p>No measurement with limits.</p>";
    for (const auto& m : p.measurements) {
      // A standard deviation or Cpk that has no value shows as "-", so that it is not mistaken for
      // 0.
      out += "<div class=\"measurement\" data-step=\"" + escaped(m.step) + "\" data-name=\"" +
             escaped(m.name) + "\"><h4>" + escaped(m.step) + " <code>" + escaped(m.name) +
             "</code></h4><p>n " + std::to_string(m.n) + ", mean " + shown(m.mean) + ", stdev " +
             (m.stdev ? shown(*m.stdev) : "-") + ", min " + shown(m.min) + ", max " + shown(m.max) +
             ", Cpk " + (m.cpk ? shown(*m.cpk) : "-") + "</p><div class=\"charts\">" +
             histogram(m) + control_chart(m) + "</div></div>";
    }
    out += "</section>";
  }
  // The tip element comes before the script because the script looks for it as soon as it runs.
  out += "<div id=\"tip\"></div><script>" + std::string(kScript) + "</script></body></html>\n";
  return out;
}

}  // namespace bthw::results
