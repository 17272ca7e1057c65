// The HTML report and its SVG charts.
#include "views/html.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "record/visible.h"
#include "views/junit.h"
#include "views/page.h"

namespace bthw::record {

namespace {

// ---------------------------------------------------------------------------------------------
// Text

std::string esc(const std::string& raw) { return html_escaped(visible(raw, true)); }

// `value` with `digits` significant digits, without an exponent for everyday sizes.
std::string num(double value, int digits = 4) {
  // log10 below needs a finite value other than zero, so NaN, the infinities and zero are answered
  // first.
  if (!std::isfinite(value)) return number_text(value);
  if (value == 0) return "0";
  char buffer[48];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e9) {
    // Digits before the point, negative for small fractions. 1570.19 has 4, so four significant
    // digits leave no decimals: "1570". 0.0123 has -1, so it gets 5 decimals, "0.01230", trimmed
    // below to "0.0123".
    const int integer_digits = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    const int decimals = std::max(0, digits - integer_digits);
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    // Zeros are trimmed only behind a point; without this test 1500 would lose its own and read
    // "15".
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
  }
  // Very small and very large sizes: 0.00001234 becomes "1.234e-05".
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  return buffer;
}

// Coordinates in SVG: one decimal place is finer than a pixel.
std::string px(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  std::string text = buffer;
  // A whole coordinate drops its ".0", so 64.0 is written "64". The next line catches -0.04, which
  // prints as "-0.0" and would be left as "-0".
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text == "-0" ? "0" : text;
}

// The same colours as the .v- backgrounds in kStyle. They are repeated here because SVG shapes
// take theirs from a fill attribute and the banner from an inline style, so a change has to be
// made in both places.
const char* colour_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "#1a7f37";
    case Verdict::kMarginal:
      return "#bf8700";
    case Verdict::kFail:
      return "#cf222e";
    case Verdict::kError:
      return "#8250df";
    case Verdict::kAborted:
      return "#57606a";
    case Verdict::kSkipped:
      return "#8c959f";
  }
  return "#000";
}

// The verdict's name is both the text and the end of the class, so the badge is coloured only
// while kStyle spells its .v- rules as verdict_name does.
std::string badge(Verdict verdict) {
  return std::string("<span class=\"verdict v-") + verdict_name(verdict) + "\">" +
         verdict_name(verdict) + "</span>";
}

// How a measurement is shown: a fraction (an error rate) as a percentage, as every view shows
// it; a record of an older tool gave the packet error rate no unit.
bool in_percent(const Measurement& m) {
  return is_fraction(m.unit) || (m.name == "packet_error_rate" && m.unit.empty());
}

// What a chart's axis counts in: per cent for a fraction, else the measurement's own unit.
struct Scale {
  // Multiplies a value before it is placed on the axis: an error rate of 0.308 is drawn at 30.8.
  double factor = 1;
  std::string unit;
};

Scale scale_of(const Measurement& m) {
  if (in_percent(m)) return {100, "%"};
  return {1, m.unit};
}

// A number of `m` without its unit, as the table shows it: "30.8 %", "1570.19".
std::string bare_number(const Measurement& m, double value) {
  // A fraction's text brings its own per cent sign, which is why shown_number_of adds no unit to
  // it.
  return in_percent(m) ? fraction_text(value) : number_text(value);
}

// A number of `m` with its unit: "30.8 %", "1570.19 packets/s".
std::string shown_number_of(const Measurement& m, double value) {
  std::string text = bare_number(m, value);
  // A value already counted in "%" gets the sign directly behind the number; any other unit
  // follows a space, and an empty one adds nothing.
  if (!in_percent(m) && !m.unit.empty()) text += (m.unit == "%" ? "" : " ") + m.unit;
  return text;
}

std::string shown_value(const Measurement& m) { return shown_number_of(m, m.value); }

std::string shown_limits(const Measurement& m) {
  if (!m.limits) return "";
  // The limits' own wording is used as it stands except for a fraction. There the text is rebuilt
  // from the numbers, so that limits and value are both percentages.
  if (!in_percent(m) && !m.limits->text.empty()) return m.limits->text;
  return limits_text(*m.limits, [&m](double v) { return shown_number_of(m, v); });
}

// The plan's label, else the field's name: as the step table, the terminal's table and junit.xml
// name a measurement.
std::string shown_name(const Measurement& m) { return m.label.empty() ? m.name : m.label; }

// "PER (%)", "rate (packets/s)", without repeating a unit that is the name.
std::string titled(const Measurement& m) {
  const std::string name = shown_name(m);
  const std::string unit = scale_of(m).unit;
  // A measurement called "packets" and counted in packets is titled "packets", not "packets
  // (packets)".
  return unit.empty() || unit == name ? name : name + " (" + unit + ")";
}

std::string arguments_text(const Json& arguments) {
  std::string text;
  for (const auto& [key, value] : arguments.items()) {
    if (!text.empty()) text += " ";
    // Strings go in bare, without JSON quotes, as in "phy=2m". Nothing is escaped here; the caller
    // does that for the whole text.
    text += key + "=" + (value.is_string() ? value.get<std::string>() : json_text(value));
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Axes

// A value axis from lo to hi in whole steps of 1, 2 or 5 times a power of ten. Its tick labels
// carry as many decimals as the step needs, so that no two of them read alike.
struct Axis {
  // lo and hi are `first` and `last` times `step`. axis_from keeps `last` at least one above
  // `first`, so share() has a span to divide by.
  double lo = 0;
  double hi = 1;
  double step = 1;
  long long first = 0;  // lo and hi in steps
  long long last = 1;
  // Has to agree with `step`, because label() takes the number of decimals from it: a step of 0.05
  // has power -2.
  int power = 0;  // of ten in the step

  std::vector<double> ticks() const {
    std::vector<double> marks;
    // Each tick is a whole number times the step. Adding the step over and over would gather
    // rounding error and could gain or lose the last tick.
    for (long long i = first; i <= last; ++i) marks.push_back(static_cast<double>(i) * step);
    return marks;
  }
  // From 0 at lo to 1 at hi.
  double share(double value) const { return (value - lo) / (hi - lo); }
  std::string label(double value) const {
    char text[48];
    const double largest = std::max(std::fabs(lo), std::fabs(hi));
    // Plain notation for steps of a millionth or more on an axis whose ends stay below 1e9. A step
    // of 0.05 gives two decimals, as in "0.15"; a step of 20 has power 1 and gives none.
    if (power >= -6 && largest < 1e9) {
      std::snprintf(text, sizeof text, "%.*f", std::max(0, -power), value);
    } else {
      // Enough mantissa digits to tell neighbouring ticks apart: with ends up to 2e9 and a step of
      // 5e8 this is 9 - 8 = 1, giving "1.5e+09" and "2.0e+09".
      const int digits = std::max(0, static_cast<int>(std::floor(std::log10(largest))) - power);
      std::snprintf(text, sizeof text, "%.*e", digits, value);
    }
    return text;
  }
};

// The axis of whole steps that covers lo..hi with about `count` steps.
Axis axis_from(double lo, double hi, int count) {
  // An end that is not finite would leave no usable step, so the axis falls back to 0 to 1.
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    lo = 0;
    hi = 1;
  }
  // Equal ends would give a step of zero and its logarithm. They are moved apart by a tenth of
  // their size, 50 becoming 45 to 55, and zero becoming -1 to 1.
  if (!(hi > lo)) {
    const double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  }
  Axis axis;
  // The step that would give exactly `count` steps, rounded up below to 1, 2 or 5 times a power of
  // ten. For 0 to 43 in 5 steps it is 8.6, with power 0; neither 1, 2 nor 5 reaches it, so the
  // step becomes 10 and the axis runs from 0 to 50.
  const double rough = (hi - lo) / count;
  axis.power = static_cast<int>(std::floor(std::log10(rough)));
  double mantissa = 10;
  for (const double m : {1.0, 2.0, 5.0}) {
    // The small tolerance accepts a round step that the division missed by a rounding error;
    // otherwise a rough step a hair above 2 would jump to 5.
    if (m * std::pow(10.0, axis.power) >= rough * (1 - 1e-9)) {
      mantissa = m;
      break;
    }
  }
  // 10 marks that no candidate was large enough. Ten times a power is one times the next, and
  // `power` must move along with it or the labels would carry a needless decimal.
  if (mantissa == 10) {
    mantissa = 1;
    ++axis.power;
  }
  axis.step = mantissa * std::pow(10.0, axis.power);
  // Rounds outwards to whole steps. The 1e-9 makes a quotient such as 2.9999999999 count as 3,
  // where plain floor would add an empty step at the low end; the next line does the same at the
  // high end and keeps at least one step.
  axis.first = std::llround(std::floor(lo / axis.step + 1e-9));
  axis.last = std::max(axis.first + 1, std::llround(std::ceil(hi / axis.step - 1e-9)));
  axis.lo = static_cast<double>(axis.first) * axis.step;
  axis.hi = static_cast<double>(axis.last) * axis.step;
  return axis;
}

// The values and limits that a chart shows.
struct Extent {
  // Starts inside out, so that the first value added sets both ends. An extent still inside out
  // had nothing added, which axis_over tests for.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double value) {
    // One NaN or infinity would spoil the axis for all the other values.
    if (!std::isfinite(value)) return;
    lo = std::min(lo, value);
    hi = std::max(hi, value);
  }
};

// The axis of a chart of `extent`, with a margin either side so that no value or limit lies on
// its edge: a span of measured values and limit lines, not of zero to the largest. Values none
// of which is negative stop at zero, percentages of at most 100 at 100.
Axis axis_over(const Extent& extent, int count, bool percent) {
  double lo = extent.lo, hi = extent.hi;
  if (lo > hi) {  // nothing measured
    lo = 0;
    hi = 1;
  }
  // A single value has no span of its own, so a fifth of its size stands in, or 1 at zero: 50
  // alone gets a span of 10 and, with the 8 % margins, runs from 49.2 to 50.8.
  const double span = hi > lo ? hi - lo : (lo != 0 ? std::fabs(lo) * 0.2 : 1);
  double from = lo - span * 0.08;
  double to = hi + span * 0.08;
  // The margin may not suggest negative values where there are none. Values from 0.5 to 30.8 would
  // begin at about -1.9 and begin at 0 instead.
  if (lo >= 0 && from < 0) from = 0;
  // A percentage above 100 that was really measured keeps its margin; only the margin itself is
  // stopped at 100.
  if (percent && hi <= 100 && to > 100) to = 100;
  return axis_from(from, to, count);
}

// A limit of a measurement as a line across its chart, named as the step table names it.
struct LimitLine {
  double value;  // in the chart's scale
  std::string text;
  bool marginal;
};

std::vector<LimitLine> limit_lines(const Measurement& m) {
  std::vector<LimitLine> lines;
  if (!m.limits) return lines;
  const Limits& l = *m.limits;
  const double factor = scale_of(m).factor;
  const auto add = [&](const std::optional<double>& v, const char* word, bool marginal) {
    // A limit that is absent or not finite has no place on the axis and gets no line.
    if (v && std::isfinite(*v)) {
      // The position is scaled but the text is made from the unscaled number, because
      // shown_number_of turns a fraction into per cent itself. A maximum of 0.308 lies at 30.8 and
      // reads "max 30.8 %"; scaling both would multiply the text twice.
      lines.push_back({*v * factor, std::string(word) + " " + shown_number_of(m, *v), marginal});
    }
  };
  add(l.max, "max", false);
  add(l.min, "min", false);
  add(l.equals, "=", false);
  add(l.marginal_max, "marginal above", true);
  add(l.marginal_min, "marginal below", true);
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Sweeps: each limited measurement of a sweep's channels, a chart for each

struct Sweep {
  // These point into the record's own steps, so a sweep is good only while the record lives and
  // its steps are not moved. report_html also uses the addresses to tell which steps a sweep has
  // taken.
  std::vector<const Step*> steps;
  std::vector<std::string> measurements;  // those drawn, a chart each
};

// The key by which neighbouring steps of an older record are compared. The channel is erased from
// a copy, so the step keeps its arguments.
std::string without_channel(const Step& step) {
  Json arguments = step.arguments;
  arguments.erase("channel");
  return step.op + " " + json_text(arguments);
}

// The first measurement of that name, as a pointer into the step, or null when the step has none.
const Measurement* find_measurement(const Step& step, const std::string& name) {
  for (const auto& m : step.measurements) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// One measurement of a step: its value, or over repeats the runs' least, mean and greatest.
struct Spread {
  // Null when the step has no such measurement; sweep_chart also clears it when the mean is not
  // finite. The numbers mean something only while it is set.
  const Measurement* m = nullptr;
  double min = 0;
  double mean = 0;
  double max = 0;
  int runs = 1;
};

Spread spread_of(const Step& step, const std::string& name) {
  Spread spread;
  spread.m = find_measurement(step, name);
  if (spread.m == nullptr) return spread;
  // A step that ran once has its single value as least, mean and greatest, so callers need no
  // separate case for it.
  spread.min = spread.mean = spread.max = spread.m->value;
  for (const auto& st : step.statistics) {
    // Statistics over fewer than two runs are passed over, which leaves `runs` at 1 and so no band
    // in the chart.
    if (st.name != name || st.count < 2) continue;
    spread.min = st.min;
    spread.mean = st.mean;
    spread.max = st.max;
    spread.runs = st.count;
  }
  return spread;
}

// The measurements a sweep's charts draw: every one with limits, in the order the steps give
// them; in a sweep without limits, its error rate or packet count.
std::vector<std::string> drawn_measurements(const Sweep& sweep) {
  std::vector<std::string> names;
  for (const Step* step : sweep.steps) {
    for (const auto& m : step->measurements) {
      // Each name is taken once, at its first appearance with limits, although every channel's
      // step brings it again.
      if (m.limits && std::find(names.begin(), names.end(), m.name) == names.end()) {
        names.push_back(m.name);
      }
    }
  }
  if (!names.empty()) return names;
  // The names are the outer loop, so their order decides and not that of the steps: an error rate
  // found only in the last step still goes before a packet count in the first.
  for (const char* name : {"packet_error_rate", "packets", "packets_per_s"}) {
    for (const Step* step : sweep.steps) {
      if (find_measurement(*step, name) != nullptr) return {name};
    }
  }
  return {};
}

// The channel sweeps of a run with two or more steps, as the runner numbered them. A record from
// before steps kept their sweep has its sweeps found as runs of neighbouring steps of one
// operation that differ in their channel alone.
std::vector<Sweep> sweeps_of(const Record& record) {
  std::vector<Sweep> found;
  // One step with a plan_step above zero is enough to take the record's sweep numbers as valid;
  // otherwise the sweeps have to be inferred from neighbours.
  const bool numbered = std::any_of(record.steps.begin(), record.steps.end(),
                                    [](const Step& step) { return step.plan_step > 0; });
  if (numbered) {
    std::map<int, std::size_t> at;
    for (const auto& step : record.steps) {
      // A step outside a sweep, or one without a channel, has no place on a channel axis.
      if (step.sweep <= 0 || !step.channel()) continue;
      // The map leads from a sweep's number to its place in `found`; emplace changes nothing when
      // the number is known. Steps of one sweep are thus gathered even when others lie between
      // them, and the sweeps stay in order of first appearance.
      const auto [it, added] = at.emplace(step.sweep, found.size());
      if (added) found.emplace_back();
      found[it->second].steps.push_back(&step);
    }
  } else {
    std::string key;
    for (const auto& step : record.steps) {
      // A step without a channel has the empty key, which stands for belonging to no sweep.
      const std::string step_key = step.channel() ? without_channel(step) : "";
      // Such a step, or a change of key, opens a new group and so ends the one before: two equal
      // sweeps with another step between them stay two. Groups left empty or with one step are
      // dropped below.
      if (step_key.empty() || step_key != key || found.empty()) found.emplace_back();
      key = step_key;
      if (!step_key.empty()) found.back().steps.push_back(&step);
    }
  }
  std::vector<Sweep> sweeps;
  for (auto& sweep : found) {
    // One channel makes no sweep. The step is then free to have a repeat chart of its own.
    if (sweep.steps.size() < 2) continue;
    sweep.measurements = drawn_measurements(sweep);
    if (!sweep.measurements.empty()) sweeps.push_back(std::move(sweep));
  }
  return sweeps;
}

// The letter drawn in place of a mark when a channel has no value, as the legend under the chart
// explains. Other verdicts give an empty text, and only the tooltip then tells of the missing
// value.
const char* short_verdict(Verdict verdict) {
  switch (verdict) {
    case Verdict::kError:
      return "E";
    case Verdict::kAborted:
      return "A";
    case Verdict::kSkipped:
      return "S";
    default:
      return "";
  }
}

// The y axis of a chart: grid lines and tick labels from `left` across `width`, and its title.
void value_axis(std::ostringstream& out, const Axis& axis, double left, double width,
                const std::function<double(double)>& y, double top, double plot_h,
                const std::string& title) {
  // `y` turns an axis value into a pixel height and must come from the same axis as the ticks. The
  // 4 px added for the label lower its baseline, so that the small text sits level with its grid
  // line.
  for (const double t : axis.ticks()) {
    out << "<line class=\"grid\" x1=\"" << px(left) << "\" x2=\"" << px(left + width) << "\" y1=\""
        << px(y(t)) << "\" y2=\"" << px(y(t)) << "\"/><text class=\"tick axis-tick\" x=\""
        << px(left - 6) << "\" y=\"" << px(y(t) + 4) << "\" text-anchor=\"end\">"
        << esc(axis.label(t)) << "</text>\n";
  }
  out << "<line class=\"axis\" x1=\"" << px(left) << "\" x2=\"" << px(left) << "\" y1=\"" << px(top)
      << "\" y2=\"" << px(top + plot_h) << "\"/>\n";
  // Moved first and turned afterwards, so the title rotates about its own middle at x 14 and not
  // about the corner of the drawing.
  out << "<text class=\"title\" transform=\"translate(14 " << px(top + plot_h / 2)
      << ") rotate(-90)\" text-anchor=\"middle\">" << esc(title) << "</text>\n";
}

// One measurement over the channels of a sweep: a mark at each channel's value (over repeats
// their mean, with a band from the least to the greatest), coloured by its verdict, and the
// limits across.
void sweep_chart(std::ostringstream& out, const Sweep& sweep, const std::string& name) {
  const std::size_t n = sweep.steps.size();
  // Width for each channel, from 18 to 56 px: 40 channels get 22 px, 10 would get 88 and are held
  // to 56, and 79 would get about 11 and are raised to 18, which widens the plot to 1422 px.
  // sweeps_of passes on at least two steps, so n is not zero.
  const double slot = std::clamp(880.0 / static_cast<double>(n), 18.0, 56.0);
  // The right margin holds the limits' labels; the bottom one holds the channel numbers, the
  // failure marks and the axis title. More text in either needs more room here.
  const double left = 64, right = 150, top = 12, plot_h = 170, bottom = 50;
  const double plot_w = slot * static_cast<double>(n);
  const double width = left + plot_w + right, height = top + plot_h + bottom;

  // The measurement as the first step with its limits shows it.
  const Measurement* model = nullptr;
  for (const Step* step : sweep.steps) {
    const Measurement* m = find_measurement(*step, name);
    // A later step takes over only while the model found so far lacks limits and the later one has
    // them.
    if (m != nullptr && (model == nullptr || (!model->limits && m->limits))) model = m;
  }
  if (model == nullptr) return;
  const Scale scale = scale_of(*model);
  std::vector<Spread> spreads;
  Extent extent;
  int failing = 0, runs = 1;
  for (const Step* step : sweep.steps) {
    Spread spread = spread_of(*step, name);
    // A mean that is not finite cannot be placed, so the channel is treated as one without a
    // value.
    if (spread.m != nullptr && !std::isfinite(spread.mean)) spread.m = nullptr;
    if (spread.m != nullptr) {
      // The least and the greatest go into the extent rather than the mean, so that the whole band
      // fits in the plot.
      extent.add(spread.min * scale.factor);
      extent.add(spread.max * scale.factor);
      // Counts this measurement's own verdict: a step that failed on something else adds nothing
      // here, nor does a channel without a value.
      failing += spread.m->verdict == Verdict::kFail;
      runs = std::max(runs, spread.runs);
    }
    // Added for every step, even one without a value, because the drawing loop pairs spreads[i]
    // with steps[i].
    spreads.push_back(spread);
  }
  const auto lines = limit_lines(*model);
  // Limits widen the axis too, so that their lines stay inside the plot when the values lie far
  // from them.
  for (const auto& line : lines) extent.add(line.value);
  const Axis axis = axis_over(extent, 5, scale.unit == "%");
  // SVG counts y downwards, so the share is taken off the bottom edge: the axis' low end lies at
  // 182 and its high end at 12.
  const auto y = [&](double v) { return top + plot_h - axis.share(v) * plot_h; };

  const std::string title = titled(*model);
  out << "<figure class=\"chart sweep\" data-measurement=\"" << esc(name) << "\"><figcaption>"
      << esc(sweep.steps.front()->op) << " sweep: " << esc(title) << " per channel, " << n
      << " channels";
  if (runs > 1) out << ", " << runs << " runs each (their mean, least and greatest)";
  out << ", " << failing << " failing</figcaption>\n";
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << px(width) << "\" height=\""
      << px(height) << "\" viewBox=\"0 0 " << px(width) << " " << px(height)
      << "\" role=\"img\" aria-label=\"" << esc(title) << " per channel\">\n";
  value_axis(out, axis, left, plot_w, y, top, plot_h, title);
  out << "<line class=\"axis\" x1=\"" << px(left) << "\" x2=\"" << px(left + plot_w) << "\" y1=\""
      << px(top + plot_h) << "\" y2=\"" << px(top + plot_h) << "\"/>\n";
  out << "<text class=\"title\" x=\"" << px(left + plot_w / 2) << "\" y=\"" << px(height - 6)
      << "\" text-anchor=\"middle\">channel</text>\n";

  for (std::size_t i = 0; i < n; ++i) {
    const Step& step = *sweep.steps[i];
    const Spread& spread = spreads[i];
    // Both ways in which sweeps_of gathers steps admit only those with a channel, so the optional
    // holds a value here.
    const int channel = *step.channel();
    // The middle of the channel's slot: with slots of 56 px the first channel is at 64 + 28 = 92.
    const double centre = left + slot * (static_cast<double>(i) + 0.5);
    // The measurement's verdict colours the mark, not the step's, since the step may have failed
    // on another measurement. The step's verdict serves only where there is no value.
    const Verdict verdict = spread.m != nullptr ? spread.m->verdict : step.verdict;
    const std::string verdict_text = verdict_name(verdict);
    // The tag is left open here, so that the branch with a value can add its data attributes; each
    // branch closes the tag and the group itself.
    out << "<g class=\"channel v-" << verdict_text << "\" data-channel=\"" << channel
        << "\" data-verdict=\"" << verdict_text << "\"";
    if (spread.m == nullptr) {
      out << "><title>"
          << esc("channel " + std::to_string(channel) + ": no value, " + verdict_text +
                 (step.error.empty() ? "" : ": " + step.error))
          << "</title><text class=\"value\" x=\"" << px(centre) << "\" y=\"" << px(top + plot_h - 4)
          << "\" text-anchor=\"middle\" fill=\"" << colour_of(verdict) << "\">"
          << short_verdict(verdict) << "</text></g>\n";
    } else {
      const Measurement& m = *spread.m;
      // These numbers are in the axis' scale, unlike those handed to shown_number_of for the tip,
      // which does its own conversion to per cent.
      out << " data-min=\"" << number_text(spread.min * scale.factor) << "\" data-mean=\""
          << number_text(spread.mean * scale.factor) << "\" data-max=\""
          << number_text(spread.max * scale.factor) << "\" data-runs=\"" << spread.runs << "\">";
      std::string tip =
          "channel " + std::to_string(channel) + ": " + shown_number_of(m, spread.mean);
      if (spread.runs > 1) {
        tip += " (mean of " + std::to_string(spread.runs) + " runs, from " +
               shown_number_of(m, spread.min) + " to " + shown_number_of(m, spread.max) + ")";
      }
      tip += ", ";
      tip += verdict_text;
      out << "<title>" << esc(tip) << "</title>";
      // With y counted downwards, the least value has the larger pixel number. The band therefore
      // starts at y_max and is y_min - y_max high.
      const double y_min = y(spread.min * scale.factor), y_max = y(spread.max * scale.factor);
      if (spread.runs > 1) {
        // Narrower than the slot, so that neighbouring bands do not touch: 10.8 px in a slot of
        // 18, and 12 px at most. Its height is at least 1 px, which keeps it visible when all runs
        // gave the same value.
        const double band = std::min(12.0, slot * 0.6);
        out << "<rect class=\"spread\" x=\"" << px(centre - band / 2) << "\" y=\"" << px(y_max)
            << "\" width=\"" << px(band) << "\" height=\"" << px(std::max(1.0, y_min - y_max))
            << "\" fill=\"" << colour_of(verdict) << "\"/>";
      }
      // Drawn after the band, since SVG paints in document order and the dot would otherwise lie
      // under it.
      out << "<circle class=\"mark\" cx=\"" << px(centre) << "\" cy=\""
          << px(y(spread.mean * scale.factor)) << "\" r=\"" << px(std::min(4.5, slot * 0.3))
          << "\" fill=\"" << colour_of(verdict) << "\"/></g>\n";
      if (verdict == Verdict::kFail) {
        // The failing value beside its mark, reading upwards, on the side with room for it.
        const bool high = y_max < top + plot_h / 2;
        // Turned to read upwards, text anchored at its end hangs below the point and text anchored
        // at its start rises above it. In the upper half it ends 8 px under the least value, in
        // the lower half it starts 8 px over the greatest, so it runs towards the free half.
        out << "<text class=\"value failing\" transform=\"translate(" << px(centre + 4) << " "
            << px(high ? y_min + 8 : y_max - 8) << ") rotate(-90)\" text-anchor=\""
            << (high ? "end" : "start") << "\">" << esc(bare_number(m, spread.mean)) << "</text>\n";
      }
    }
    out << "<text class=\"tick" << (verdict == Verdict::kFail ? " failing" : "") << "\" x=\""
        << px(centre) << "\" y=\"" << px(top + plot_h + 15) << "\" text-anchor=\"middle\">"
        << channel << "</text>\n";
    if (verdict == Verdict::kFail) {
      // A triangle pointing up under the channel number, 10 px wide and 9 px high. It begins 20 px
      // below the axis and has to stay clear of the title at the bottom edge.
      out << "<path class=\"mark\" d=\"M" << px(centre) << " " << px(top + plot_h + 20)
          << " l-5 9 h10 z\" fill=\"" << colour_of(verdict) << "\"/>\n";
    }
  }
  // Drawn last, so that the limits lie over the bands and marks.
  for (const auto& line : lines) {
    out << "<line class=\"limit" << (line.marginal ? " marginal" : "") << "\" x1=\"" << px(left)
        << "\" x2=\"" << px(left + plot_w) << "\" y1=\"" << px(y(line.value)) << "\" y2=\""
        << px(y(line.value)) << "\"/><text class=\"limit-label"
        << (line.marginal ? " marginal" : "") << "\" x=\"" << px(left + plot_w + 6) << "\" y=\""
        << px(y(line.value) + 4) << "\">" << esc(line.text) << "</text>\n";
  }
  out << "</svg>\n";
  out << "<p class=\"legend\">" << badge(Verdict::kPass) << " " << badge(Verdict::kMarginal) << " "
      << badge(Verdict::kFail) << " each channel's verdict on this measurement"
      << (runs > 1 ? "; the dot is the mean of its runs, the band their least to greatest" : "")
      << "; E, A, S: a channel without a value (ERROR, ABORTED, SKIPPED); dashed: the limits.</p>"
      << "</figure>\n";
}

// ---------------------------------------------------------------------------------------------
// Repeats: each limited measurement's values over the runs of a step

// The measurements of `step` that have limits, as the step table lists them.
std::vector<const Measurement*> limited_of(const Step& step) {
  // The pointers lead into the step's own measurements and last as long as the step does.
  std::vector<const Measurement*> limited;
  for (const auto& m : step.measurements) {
    if (m.limits) limited.push_back(&m);
  }
  return limited;
}

// Draws one row for each limited measurement, each with an axis of its own because their units and
// sizes differ. The points come from the step's attempts and not from its stored statistics. A
// step without limits writes nothing at all, not even an empty figure.
void repeat_chart(std::ostringstream& out, const Step& step) {
  const auto limited = limited_of(step);
  if (limited.empty()) return;
  const double left = 180, plot_w = 540, right = 210, row_h = 62, top = 8;
  const double width = left + plot_w + right;
  // Counts every limited measurement, so one without a usable value in any run leaves its row
  // blank and does not move the others.
  const double height = top + row_h * static_cast<double>(limited.size()) + 6;
  out << "<figure class=\"chart repeat\"><figcaption>" << esc(step.name) << ": "
      << step.attempts.size() << " runs, each value (dot), their range (band) and mean (bar)"
      << "</figcaption>\n";
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << px(width) << "\" height=\""
      << px(height) << "\" viewBox=\"0 0 " << px(width) << " " << px(height)
      << "\" role=\"img\">\n";
  for (std::size_t row = 0; row < limited.size(); ++row) {
    const Measurement& model = *limited[row];
    // The row's centre line. The 26 px above it hold the limits' labels, and the 36 px below it
    // the axis and its numbers.
    const double mid = top + row_h * static_cast<double>(row) + 26;
    // Each value is kept with its attempt, so that a dot can name its run. An attempt that lacks
    // the measurement, or has a value that is not finite, gives no point.
    std::vector<std::pair<const Attempt*, const Measurement*>> points;
    for (const auto& attempt : step.attempts) {
      for (const auto& m : attempt.measurements) {
        if (m.name == model.name && std::isfinite(m.value)) points.emplace_back(&attempt, &m);
      }
    }
    if (points.empty()) continue;
    const Scale scale = scale_of(model);
    // Kept unscaled for the texts at the end of the row; the scaled pair goes into `extent` for
    // the axis.
    Extent values;
    double sum = 0;
    for (const auto& [attempt, m] : points) {
      values.add(m->value);
      sum += m->value;
    }
    // Divided by the points and not by the attempts, as a run without a usable value added nothing
    // to the sum. The test above rules out a division by zero.
    const double mean = sum / static_cast<double>(points.size());
    const auto lines = limit_lines(model);
    Extent extent;
    extent.add(values.lo * scale.factor);
    extent.add(values.hi * scale.factor);
    for (const auto& line : lines) extent.add(line.value);
    const Axis axis = axis_over(extent, 5, scale.unit == "%");
    // From the left edge at 180 for the low end to 720 for the high end.
    const auto x = [&](double v) { return left + axis.share(v) * plot_w; };
    out << "<text class=\"title\" x=\"" << px(left - 10) << "\" y=\"" << px(mid + 4)
        << "\" text-anchor=\"end\">" << esc(titled(model)) << "</text>\n";
    out << "<line class=\"axis\" x1=\"" << px(left) << "\" x2=\"" << px(left + plot_w) << "\" y1=\""
        << px(mid + 12) << "\" y2=\"" << px(mid + 12) << "\"/>\n";
    for (const double t : axis.ticks()) {
      out << "<line class=\"axis\" x1=\"" << px(x(t)) << "\" x2=\"" << px(x(t)) << "\" y1=\""
          << px(mid + 12) << "\" y2=\"" << px(mid + 16) << "\"/><text class=\"tick axis-tick\" x=\""
          << px(x(t)) << "\" y=\"" << px(mid + 27) << "\" text-anchor=\"middle\">"
          << esc(axis.label(t)) << "</text>\n";
    }
    const double lo_x = x(values.lo * scale.factor), hi_x = x(values.hi * scale.factor);
    // At least 1 px wide, so that the range still shows when all runs agree.
    out << "<rect class=\"range\" x=\"" << px(lo_x) << "\" y=\"" << px(mid - 7) << "\" width=\""
        << px(std::max(1.0, hi_x - lo_x)) << "\" height=\"14\"/>\n";
    for (const auto& line : lines) {
      out << "<line class=\"limit" << (line.marginal ? " marginal" : "") << "\" x1=\""
          << px(x(line.value)) << "\" x2=\"" << px(x(line.value)) << "\" y1=\"" << px(mid - 14)
          << "\" y2=\"" << px(mid + 12) << "\"/><text class=\"limit-label"
          << (line.marginal ? " marginal" : "") << "\" x=\"" << px(x(line.value)) << "\" y=\""
          << px(mid - 17) << "\" text-anchor=\"middle\">" << esc(line.text) << "</text>\n";
    }
    for (const auto& [attempt, m] : points) {
      // Colour, tooltip and verdict are those of the single run, while the limit lines come from
      // the step's own measurement.
      out << "<circle class=\"point v-" << verdict_name(m->verdict) << "\" cx=\""
          << px(x(m->value * scale.factor)) << "\" cy=\"" << px(mid) << "\" r=\"4.5\" fill=\""
          << colour_of(m->verdict) << "\"><title>run " << attempt->index << ": "
          << esc(shown_value(*m)) << ", " << verdict_name(m->verdict) << "</title></circle>\n";
    }
    // Drawn after the dots, so that the mean's bar is not hidden under them.
    out << "<line class=\"mean\" x1=\"" << px(x(mean * scale.factor)) << "\" x2=\""
        << px(x(mean * scale.factor)) << "\" y1=\"" << px(mid - 10) << "\" y2=\"" << px(mid + 10)
        << "\"/>\n";
    out << "<text class=\"tick\" x=\"" << px(left + plot_w + 10) << "\" y=\"" << px(mid + 4)
        << "\">"
        << esc("min " + bare_number(model, values.lo) + " mean " + bare_number(model, mean))
        << "</text><text class=\"tick\" x=\"" << px(left + plot_w + 10) << "\" y=\"" << px(mid + 18)
        << "\">" << esc("max " + bare_number(model, values.hi)) << "</text>\n";
  }
  out << "</svg></figure>\n";
}

// ---------------------------------------------------------------------------------------------
// Timeline of the steps

void timeline(std::ostringstream& out, const Record& record) {
  if (record.steps.empty()) return;
  double end = record.duration_s;
  // The later of the recorded duration and the end of the last step to finish, so that no bar runs
  // past the axis even when the recorded duration falls short of the steps.
  for (const auto& step : record.steps) end = std::max(end, step.started_s + step.duration_s);
  const std::size_t n = record.steps.size();
  // Thinner rows for long runs: 40 steps take 560 px instead of 800.
  const double row = n > 30 ? 14 : 20;
  const double left = 210, plot_w = 640, right = 30, top = 8, bottom = 40;
  const double width = left + plot_w + right;
  const double height = top + row * static_cast<double>(n) + bottom;
  // The floor of a millisecond keeps the two ends apart. For equal ends at zero axis_from would
  // pad to -1 and 1, and the timeline would begin before the run.
  const Axis axis = axis_from(0, std::max(end, 1e-3), 8);
  const auto x = [&](double t) { return left + axis.share(t) * plot_w; };
  out << "<figure class=\"chart timeline\"><figcaption>Steps over time, " << num(end, 4)
      << " s in all</figcaption>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << px(width)
      << "\" height=\"" << px(height) << "\" viewBox=\"0 0 " << px(width) << " " << px(height)
      << "\" role=\"img\">\n";
  const double axis_y = top + row * static_cast<double>(n);
  for (const double t : axis.ticks()) {
    out << "<line class=\"grid\" x1=\"" << px(x(t)) << "\" x2=\"" << px(x(t)) << "\" y1=\""
        << px(top) << "\" y2=\"" << px(axis_y) << "\"/><text class=\"tick\" x=\"" << px(x(t))
        << "\" y=\"" << px(axis_y + 15) << "\" text-anchor=\"middle\">" << esc(axis.label(t))
        << "</text>\n";
  }
  out << "<text class=\"title\" x=\"" << px(left + plot_w / 2) << "\" y=\"" << px(height - 6)
      << "\" text-anchor=\"middle\">seconds from the start</text>\n";
  for (std::size_t i = 0; i < n; ++i) {
    const Step& step = record.steps[i];
    const double y = top + row * static_cast<double>(i);
    std::string label = step.name;
    // A name of more than 30 bytes keeps its first 29 and gets an ellipsis, to fit the left
    // margin; the bar's tooltip has it whole.
    if (label.size() > 30) label = label.substr(0, 29) + "\xe2\x80\xa6";
    out << "<text class=\"tick\" x=\"" << px(left - 8) << "\" y=\"" << px(y + row * 0.72)
        << "\" text-anchor=\"end\">" << esc(label) << "</text>";
    // At least 1.5 px wide, so that a short step can still be seen: on an axis of 100 s, 0.01 s
    // would take 0.064 px. Two pixels are left free above and below each bar.
    out << "<rect class=\"step v-" << verdict_name(step.verdict) << "\" x=\""
        << px(x(step.started_s)) << "\" y=\"" << px(y + 2) << "\" width=\""
        << px(std::max(1.5, x(step.started_s + step.duration_s) - x(step.started_s)))
        << "\" height=\"" << px(row - 4) << "\" fill=\"" << colour_of(step.verdict) << "\"><title>"
        << esc(step.name + ": " + verdict_name(step.verdict) + ", " + num(step.started_s) +
               " s + " + num(step.duration_s) + " s")
        << "</title></rect>\n";
  }
  out << "<line class=\"axis\" x1=\"" << px(left) << "\" x2=\"" << px(left + plot_w) << "\" y1=\""
      << px(axis_y) << "\" y2=\"" << px(axis_y) << "\"/>\n</svg></figure>\n";
}

// ---------------------------------------------------------------------------------------------
// The page

constexpr const char* kStyle = R"(
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;margin:24px;color:#1f2328;background:#fff}
h1{font-size:20px;margin:0 0 12px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d0d7de;padding-bottom:4px}
.banner{display:flex;align-items:center;gap:18px;padding:14px 18px;border-radius:8px;color:#fff;margin-bottom:16px}
.banner .big{font-size:34px;font-weight:700;letter-spacing:1px}.banner .counts{font-size:15px}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 18px;margin:0}
dl.facts dt{font-weight:600;color:#57606a}dl.facts dd{margin:0;font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:13px}
.verdict{display:inline-block;min-width:68px;text-align:center;border-radius:4px;padding:0 6px;color:#fff;font-weight:600;font-size:12px}
.v-PASS{background:#1a7f37}.v-MARGINAL{background:#bf8700}.v-FAIL{background:#cf222e}.v-ERROR{background:#8250df}.v-ABORTED{background:#57606a}.v-SKIPPED{background:#8c959f}
table.steps{border-collapse:collapse;width:100%;font-size:13px}
table.steps th,table.steps td{border:1px solid #d0d7de;padding:2px 6px;vertical-align:top;text-align:left}
table.steps th{background:#f6f8fa}table.steps td.num{text-align:right;font-variant-numeric:tabular-nums}
tr.row-FAIL td{background:#ffebe9}tr.row-ERROR td{background:#fbefff}tr.row-MARGINAL td{background:#fff8c5}
tr.row-ABORTED td,tr.row-SKIPPED td{background:#f6f8fa;color:#57606a}
tr.note td{font-size:12px;color:#57606a;border-top:none}
td.m-FAIL{color:#cf222e;font-weight:600}td.m-PASS{color:inherit}td.m-MARGINAL{color:#9a6700;font-weight:600}
figure.chart{margin:12px 0 22px}figure.chart figcaption{font-weight:600;margin-bottom:4px}
svg{font-family:system-ui,"DejaVu Sans",sans-serif;max-width:100%;height:auto}
svg text.tick{font-size:11px;fill:#1f2328}svg text.title{font-size:12px;font-weight:600;fill:#1f2328}
svg text.value{font-size:11px;font-weight:700}svg text.failing{fill:#cf222e;font-weight:700}
svg line.grid{stroke:#eaeef2}svg line.axis{stroke:#57606a}
svg line.limit{stroke:#cf222e;stroke-width:2;stroke-dasharray:6 4}svg line.limit.marginal{stroke:#bf8700;stroke-dasharray:2 3}
svg text.limit-label{font-size:11px;fill:#cf222e;font-weight:600}svg text.limit-label.marginal{fill:#9a6700}
svg rect.range{fill:#d0d7de}svg line.mean{stroke:#1f2328;stroke-width:2}
svg rect.spread{opacity:.35}svg circle.mark{stroke:#fff;stroke-width:1}
td.others{font-size:12px;color:#57606a}table.steps td.num,table.steps td.limits{white-space:nowrap}
.legend{font-size:12px;color:#57606a;margin:2px 0}
pre{background:#f6f8fa;padding:8px;overflow:auto;font-size:12px}
.warning{background:#fff8c5;border:1px solid #d4a72c;padding:8px 12px;border-radius:6px}
)";

void fact(std::ostringstream& out, const std::string& name, const std::string& value) {
  // An empty value leaves its row out. Where the absence should itself be seen, the caller passes
  // a text such as "(not named)". Name and value are escaped here, so callers pass them raw.
  if (value.empty()) return;
  out << "<dt>" << esc(name) << "</dt><dd>" << esc(value) << "</dd>\n";
}

std::string hex(const char* format, std::int64_t value) {
  char text[24];
  // The format arrives at run time and must hold exactly one conversion for an unsigned int, such
  // as "0x%04x", to match the cast.
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
  return text;
}

// A version number of HCI or LMP as the Bluetooth version it stands for.
std::string version_name(std::int64_t version) {
  static constexpr const char* kNames[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1",
                                           "4.2",  "5.0", "5.1", "5.2", "5.3", "5.4", "6.0", "6.1"};
  // The number is the index into the table: 6 is 4.0 and 12 is 5.3. A newer version must be
  // appended in order, and any number outside the table is named as unknown.
  if (version >= 0 && version < static_cast<std::int64_t>(std::size(kNames))) {
    return "Bluetooth " + std::string(kNames[version]);
  }
  return "an unknown version";
}

// The few company identifiers the station meets: its simulator's and its test controllers'.
const char* company_name(std::int64_t id) {
  // Null for any other identifier; the caller then shows the number and says that the company is
  // not named.
  switch (id) {
    case 0x05f1:
      return "The Linux Foundation";
    case 0xffff:
      return "no company: the identifier reserved for tests";
    default:
      return nullptr;
  }
}

std::int64_t integer_of(const Json& controller, const char* key) {
  const auto it = controller.find(key);
  // -1 stands for a field that is absent or not an integer, so callers test for zero or more
  // before using it.
  return it != controller.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

// The controller's identity as a person reads it: address, versions by name, the maker by
// company identifier and name.
std::string controller_text(const Json& controller) {
  const auto text_of = [&](const char* key) {
    const auto it = controller.find(key);
    return it != controller.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string text = text_of("address");
  if (text.empty()) text = "address unknown";
  const std::int64_t hci = integer_of(controller, "hci_version");
  if (hci >= 0) {
    // The name the record itself gives goes before the table's. With neither a name nor a
    // revision, 12 reads ", Bluetooth 5.3 (HCI version 0x0c)".
    const std::string named = text_of("bluetooth_version");
    text += ", " + (named.empty() ? version_name(hci) : "Bluetooth " + named);
    text += " (HCI version " + hex("0x%02x", hci);
    // The revision is shown only inside the version's brackets, so it is left out when the version
    // is unknown.
    if (const auto revision = integer_of(controller, "hci_revision"); revision >= 0) {
      text += " revision " + hex("0x%04x", revision);
    }
    text += ")";
  }
  // The same shape as the HCI part but tested by itself, as either may be absent. The name here
  // comes from the table alone.
  if (const auto lmp = integer_of(controller, "lmp_version"); lmp >= 0) {
    text += ", link manager " + version_name(lmp) + " (LMP version " + hex("0x%02x", lmp);
    if (const auto sub = integer_of(controller, "lmp_subversion"); sub >= 0) {
      text += " subversion " + hex("0x%04x", sub);
    }
    text += ")";
  }
  // Fields of another form (an older record's text) as they are.
  for (const char* key : {"hci_version", "lmp_version", "lmp_subversion", "manufacturer"}) {
    // text_of answers only for strings and integer_of only for integers, so a field appears in one
    // form or the other and not twice.
    if (const std::string as_text = text_of(key); !as_text.empty()) {
      text += std::string(", ") + key + " " + as_text;
    }
  }
  if (const auto maker = integer_of(controller, "manufacturer"); maker >= 0) {
    const char* name = company_name(maker);
    text += ", made by company " + hex("0x%04X", maker) +
            (name != nullptr ? std::string(" (") + name + ")"
                             : " (a company this station does not name)");
  }
  const auto answered = controller.find("answered");
  // Only an explicit false adds the remark; a record without the field says nothing about it.
  if (answered != controller.end() && answered->is_boolean() && !answered->get<bool>()) {
    text += ", did not answer its identity";
  }
  if (const std::string problem = text_of("problem"); !problem.empty()) text += ": " + problem;
  return text;
}

// The three cells of a measurement with limits: name, value (the mean over repeats, with their
// least and greatest), limits.
std::string measurement_cells(const Step& step, const Measurement& m) {
  std::ostringstream out;
  out << "<td>" << esc(shown_name(m)) << "</td><td class=\"num m-" << verdict_name(m.verdict)
      << "\">" << esc(shown_value(m));
  // Only the number of runs and the two ends are taken from the spread; the value shown in the
  // cell is the measurement's own.
  const Spread spread = spread_of(step, m.name);
  if (spread.runs > 1) {
    out << " <small>(" << spread.runs << " runs: " << esc(bare_number(m, spread.min)) << " to "
        << esc(bare_number(m, spread.max)) << ")</small>";
  }
  out << "</td><td class=\"limits\">" << esc(shown_limits(m)) << "</td>";
  return out.str();
}

// One cell over the three for the measurements without limits: "packets 1500, windows 1".
std::string other_cells(const Step& step, const std::vector<const Measurement*>& others) {
  std::string text;
  for (const Measurement* m : others) {
    // Left unescaped while it is gathered, because the whole text is escaped once at the end.
    text += (text.empty() ? "" : ", ") + shown_name(*m) + " " + shown_value(*m);
  }
  const std::string over = step.attempts.size() > 1
                               ? "means of " + std::to_string(step.attempts.size()) + " runs: "
                               : "";
  // Spans the columns for name, value and limits, so that the row has as many columns as one made
  // by measurement_cells.
  return "<td colspan=\"3\" class=\"others\">" + esc(over + text) + "</td>";
}

std::string seconds(double value) {
  char buffer[32];
  // Always three decimals, so that the times line up in their column: 1.5 reads "1.500", where
  // num() would give "1.5".
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

}  // namespace

// Builds the whole page in memory and returns it as one string: the verdict, the facts, the
// charts, the step table, the timeline and the plan's text. The record is only read. Sweeps and
// repeated steps are held as pointers into it, so it must not change while the page is built.
std::string report_html(const Record& r) {
  std::ostringstream out;
  const std::string title = "bt-hw-test: " + (r.plan.name.empty() ? "run" : r.plan.name) +
                            (r.unit.empty() ? "" : ", unit " + r.unit) + ": " +
                            verdict_name(r.verdict);
  out << page_head(visible(title, true), kStyle);
  out << "<h1>" << esc(r.plan.name.empty() ? "bt-hw-test run" : r.plan.name) << "</h1>\n";
  // kStyle gives the banner no background, so its colour has to come from the inline style.
  out << "<div class=\"banner\" id=\"verdict\" data-verdict=\"" << verdict_name(r.verdict)
      << "\" style=\"background:" << colour_of(r.verdict) << "\"><span class=\"big\">"
      << verdict_name(r.verdict) << "</span><span class=\"counts\">unit "
      << esc(r.unit.empty() ? "(not named)" : r.unit) << " &middot; " << r.counts.passed
      << " passed, " << r.counts.marginal << " marginal, " << r.counts.failed << " failed, "
      << r.counts.errors << " errors, " << r.counts.aborted << " aborted, " << r.counts.skipped
      << " skipped</span></div>\n";
  // Placed before the facts, so that the counts and the verdict of an unfinished run are not read
  // as final.
  if (!r.complete) {
    out << "<p class=\"warning\">This record was written while the run went on and the run did "
           "not finish: the tool was stopped before it could conclude.</p>\n";
  }
  if (!r.error.empty()) out << "<p class=\"warning\">" << esc(r.error) << "</p>\n";
  out << "<dl class=\"facts\">\n";
  fact(out, "Unit", r.unit.empty() ? "(not named)" : r.unit);
  fact(out, "Controller",
       r.controller.empty() ? "(not identified)" : controller_text(r.controller));
  fact(out, "Plan", r.plan.file.empty() ? r.plan.name : r.plan.name + " (" + r.plan.file + ")");
  fact(out, "Plan SHA-256", r.plan.sha256);
  fact(out, "Started", r.started_utc);
  fact(out, "Ended", r.ended_utc.empty() ? "(did not end)" : r.ended_utc);
  fact(out, "Duration", num(r.duration_s) + " s");
  // The status is optional, since an unfinished run has none; a signal of 0 means that none was
  // recorded.
  fact(out, "Exit status",
       (r.exit_status ? std::to_string(*r.exit_status) : std::string("(none yet)")) +
           (r.signal != 0 ? " (signal " + std::to_string(r.signal) + ")" : ""));
  fact(out, "Station", r.station.host);
  // The time scale is mentioned only for a simulated controller, and only when it is not 1.
  fact(out, "Transport",
       r.station.transport + (r.station.simulated ? " (simulated controller" +
                                                        (r.station.time_scale != 1
                                                             ? ", " + num(r.station.time_scale) +
                                                                   " real s per simulated s"
                                                             : std::string()) +
                                                        ")"
                                                  : std::string()));
  if (!r.station.library.empty()) fact(out, "Library", r.station.library);
  fact(out, "Versions",
       "tool " + r.station.tool_version +
           (r.station.library_version.empty() ? "" : ", library " + r.station.library_version));
  out << "</dl>\n";
  std::string files;
  // A name is linked only when its flag is true: record.json always, the log and the capture only
  // when the record names them. The first two links are bare names, so they work only while the
  // page lies beside those files.
  for (const auto& [name, present] :
       std::vector<std::pair<std::string, bool>>{{"record.json", true},
                                                 {"junit.xml", junit_available()},
                                                 {r.log_file, !r.log_file.empty()},
                                                 {r.capture_file, !r.capture_file.empty()}}) {
    if (present) files += "<a href=\"" + esc(name) + "\">" + esc(name) + "</a> ";
  }
  out << "<p>Files: " << files << "</p>\n";

  // Found before anything is drawn, because the choice of repeat charts below depends on which
  // steps the sweeps have taken.
  const auto sweeps = sweeps_of(r);
  if (!sweeps.empty()) {
    out << "<h2>Channel sweeps</h2>\n";
    for (const auto& sweep : sweeps) {
      for (const auto& name : sweep.measurements) sweep_chart(out, sweep, name);
    }
  }
  // A step of a sweep has its repeats in the sweep's charts; every other repeated step with
  // limits a chart of its own.
  std::vector<const Step*> repeated;
  for (const auto& step : r.steps) {
    const bool swept = std::any_of(sweeps.begin(), sweeps.end(), [&](const Sweep& sweep) {
      // Compares addresses and not contents, since two steps may be alike in everything else. It
      // works because the sweeps point into this same list.
      return std::find(sweep.steps.begin(), sweep.steps.end(), &step) != sweep.steps.end();
    });
    // The test for limits keeps out steps for which repeat_chart would draw nothing, which could
    // leave a heading with no chart under it.
    if (!swept && step.attempts.size() > 1 && !limited_of(step).empty()) repeated.push_back(&step);
  }
  if (!repeated.empty()) {
    out << "<h2>Repeated steps</h2>\n";
    for (const Step* step : repeated) repeat_chart(out, *step);
  }
  out << "<h2>Steps</h2>\n<table class=\"steps\">\n<thead><tr><th>#</th><th>Step</th><th>Op</th>"
         "<th>Arguments</th><th>Measurement</th><th>Value</th><th>Limits</th><th>Verdict</th>"
         "<th>Time (s)</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    const Step& step = r.steps[i];
    // A row per measurement with limits, and one for all the others; the step's own cells span
    // them.
    const auto limited = limited_of(step);
    std::vector<const Measurement*> others;
    for (const auto& m : step.measurements) {
      if (!m.limits) others.push_back(&m);
    }
    std::vector<std::string> cells;
    cells.reserve(limited.size() + 1);
    // Each entry of `cells` is one table row's share, covering the measurement, value and limits
    // columns.
    for (const Measurement* m : limited) cells.push_back(measurement_cells(step, *m));
    if (!others.empty()) cells.push_back(other_cells(step, others));
    // A step that measured nothing still needs its three cells, or the verdict and the time would
    // slide to the left.
    if (cells.empty()) cells.push_back("<td></td><td></td><td></td>");
    // Two measurements with limits and any number without make three rows, hence rowspan="3" on
    // the step's own cells; a single row needs none.
    const std::string span =
        cells.size() > 1 ? " rowspan=\"" + std::to_string(cells.size()) + "\"" : "";
    const char* row_class = verdict_name(step.verdict);
    // The first row carries the step's own cells, with cells[0] between the arguments and the
    // verdict as the heading orders them.
    out << "<tr class=\"row-" << row_class << "\"><td class=\"num\"" << span << ">" << i + 1
        << "</td><td" << span << ">" << esc(step.name) << "</td><td" << span << ">" << esc(step.op)
        << "</td><td" << span << ">" << esc(arguments_text(step.arguments)) << "</td>" << cells[0]
        << "<td" << span << ">" << badge(step.verdict) << "</td><td class=\"num\"" << span << ">"
        << seconds(step.duration_s) << "</td></tr>\n";
    // The later rows hold only their measurement cells, since the others reach down from the first
    // row.
    for (std::size_t row = 1; row < cells.size(); ++row) {
      out << "<tr class=\"row-" << row_class << "\">" << cells[row] << "</tr>\n";
    }
    std::string note;
    // Each piece is escaped as it is added, because the note also holds <br> tags and is written
    // out as it is.
    if (!step.error.empty()) note += esc(step.error);
    if (!step.diagnosis.empty())
      note += (note.empty() ? "" : "<br>") + ("diagnosis: " + esc(step.diagnosis));
    for (const auto& attempt : step.attempts) {
      // An attempt's error is listed only when there were several runs, with the run's number to
      // tell them apart.
      if (step.attempts.size() > 1 && !attempt.error.empty()) {
        note += (note.empty() ? "" : "<br>") +
                ("run " + std::to_string(attempt.index) + ": " + esc(attempt.error));
      }
    }
    for (const auto& hook : step.hooks) {
      // Hooks that ended with 0, without a signal and without an error have nothing to tell.
      if (hook.exit_status == 0 && hook.signal == 0 && hook.error.empty()) continue;
      note += (note.empty() ? "" : "<br>") +
              esc(hook.phase + " hook `" + hook.command + "`: " +
                  (hook.error.empty() ? "exit " + std::to_string(hook.exit_status) : hook.error));
    }
    if (!note.empty())
      out << "<tr class=\"note\"><td></td><td colspan=\"8\">" << note << "</td></tr>\n";
  }
  out << "</tbody></table>\n";
  // timeline writes nothing for a run without steps, so its heading is left out as well.
  if (!r.steps.empty()) {
    out << "<h2>Timeline</h2>\n";
    timeline(out, r);
  }
  // Shown folded under the plan's file name, or under its own name when the record has no file for
  // it.
  if (!r.plan.text.empty()) {
    out << "<h2>Plan</h2>\n<details><summary>"
        << esc(r.plan.file.empty() ? r.plan.name : r.plan.file) << "</summary><pre>"
        << esc(r.plan.text) << "</pre></details>\n";
  }
  out << "</body>\n</html>\n";
  return out.str();
}

}  // namespace bthw::record
