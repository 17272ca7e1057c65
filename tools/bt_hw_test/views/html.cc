// The HTML report and its SVG charts.
#include "views/html.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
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
  if (!std::isfinite(value)) return number_text(value);
  if (value == 0) return "0";
  char buffer[48];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e9) {
    const int integer_digits = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    const int decimals = std::max(0, digits - integer_digits);
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
  }
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  return buffer;
}

// Coordinates in SVG: one decimal place is finer than a pixel.
std::string px(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  std::string text = buffer;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text == "-0" ? "0" : text;
}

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

std::string badge(Verdict verdict) {
  return std::string("<span class=\"verdict v-") + verdict_name(verdict) + "\">" +
         verdict_name(verdict) + "</span>";
}

// How a measurement is shown: a packet error rate, kept as a fraction, in per cent.
struct Scale {
  double factor = 1;
  std::string unit;
};

Scale scale_of(const Measurement& m) {
  // A fraction is a percentage in every view; a record of an older tool gave the rate no unit.
  if (is_fraction(m.unit) || (m.name == "packet_error_rate" && m.unit.empty())) return {100, "%"};
  return {1, m.unit};
}

std::string with_unit(double value, const std::string& unit) {
  if (unit.empty()) return num(value);
  return num(value) + " " + unit;
}

std::string shown_value(const Measurement& m) {
  const Scale scale = scale_of(m);
  return with_unit(m.value * scale.factor, scale.unit);
}

std::string shown_limits(const Measurement& m) {
  if (!m.limits) return "";
  const Scale scale = scale_of(m);
  if (scale.factor == 1 && !m.limits->text.empty()) return m.limits->text;
  return limits_text(*m.limits,
                     [&scale](double v) { return with_unit(v * scale.factor, scale.unit); });
}

// The label the plan gave, or the field's name in words.
std::string shown_name(const Measurement& m) {
  if (!m.label.empty()) return m.label;
  std::string name = m.name;
  for (char& c : name) c = c == '_' ? ' ' : c;
  return name;
}

// "packet error rate (%)", without repeating a unit that is the name.
std::string titled(const Measurement& m, const std::string& unit) {
  const std::string name = shown_name(m);
  return unit.empty() || unit == name ? name : name + " (" + unit + ")";
}

std::string arguments_text(const Json& arguments) {
  std::string text;
  for (const auto& [key, value] : arguments.items()) {
    if (!text.empty()) text += " ";
    text += key + "=" + (value.is_string() ? value.get<std::string>() : json_text(value));
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Axes

// Tick marks at 1, 2 or 5 times a power of ten covering lo..hi, about `count` of them.
std::vector<double> ticks(double lo, double hi, int count) {
  std::vector<double> marks;
  if (!(hi > lo)) return {lo};
  const double rough = (hi - lo) / count;
  const double power = std::pow(10, std::floor(std::log10(rough)));
  double step = power;
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (step >= rough) break;
  }
  for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + step * 1e-9; v += step) {
    marks.push_back(std::fabs(v) < step * 1e-9 ? 0 : v);
  }
  return marks;
}

// The range an axis shows: lo..hi widened to whole ticks.
std::pair<double, double> nice_range(double lo, double hi, int count) {
  if (!(hi > lo)) {
    const double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  }
  const auto marks = ticks(lo, hi, count);
  const double step = marks.size() > 1 ? marks[1] - marks[0] : (hi - lo);
  return {std::floor(lo / step + 1e-9) * step, std::ceil(hi / step - 1e-9) * step};
}

// ---------------------------------------------------------------------------------------------
// Sweep: a bar per channel

struct Sweep {
  std::vector<const Step*> steps;
  std::string measurement;  // the one drawn
};

std::string without_channel(const Step& step) {
  Json arguments = step.arguments;
  arguments.erase("channel");
  return step.op + " " + json_text(arguments);
}

const Measurement* find_measurement(const Step& step, const std::string& name) {
  for (const auto& m : step.measurements) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The measurement a sweep's chart draws: the error rate or packet count when its steps have one,
// else the first with limits; empty for none.
std::string drawn_measurement(const Sweep& sweep) {
  for (const char* name : {"packet_error_rate", "packets", "packets_per_s"}) {
    for (const Step* step : sweep.steps) {
      if (find_measurement(*step, name) != nullptr) return name;
    }
  }
  for (const Step* step : sweep.steps) {
    for (const auto& m : step->measurements) {
      if (m.limits) return m.name;
    }
  }
  return "";
}

// The channel sweeps of a run with two or more steps, as the runner numbered them. A record from
// before steps kept their sweep has its sweeps found as runs of neighbouring steps of one
// operation that differ in their channel alone.
std::vector<Sweep> sweeps_of(const Record& record) {
  std::vector<Sweep> found;
  const bool numbered = std::any_of(record.steps.begin(), record.steps.end(),
                                    [](const Step& step) { return step.plan_step > 0; });
  if (numbered) {
    std::map<int, std::size_t> at;
    for (const auto& step : record.steps) {
      if (step.sweep <= 0 || !step.channel()) continue;
      const auto [it, added] = at.emplace(step.sweep, found.size());
      if (added) found.emplace_back();
      found[it->second].steps.push_back(&step);
    }
  } else {
    std::string key;
    for (const auto& step : record.steps) {
      const std::string step_key = step.channel() ? without_channel(step) : "";
      if (step_key.empty() || step_key != key || found.empty()) found.emplace_back();
      key = step_key;
      if (!step_key.empty()) found.back().steps.push_back(&step);
    }
  }
  std::vector<Sweep> sweeps;
  for (auto& sweep : found) {
    if (sweep.steps.size() < 2) continue;
    sweep.measurement = drawn_measurement(sweep);
    if (!sweep.measurement.empty()) sweeps.push_back(std::move(sweep));
  }
  return sweeps;
}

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

void sweep_chart(std::ostringstream& out, const Sweep& sweep) {
  const std::size_t n = sweep.steps.size();
  const double slot = std::clamp(880.0 / static_cast<double>(n), 18.0, 56.0);
  const double left = 70, right = 130, top = 30, plot_h = 260, bottom = 58;
  const double plot_w = slot * static_cast<double>(n);
  const double width = left + plot_w + right, height = top + plot_h + bottom;

  // The measurement as the first step that has it shows it, and its limits.
  const Measurement* model = nullptr;
  for (const Step* step : sweep.steps) {
    if (model == nullptr) model = find_measurement(*step, sweep.measurement);
  }
  const Scale scale = scale_of(*model);
  double lo = 0, hi = 0;
  int failing = 0;
  for (const Step* step : sweep.steps) {
    failing += step->verdict == Verdict::kFail;
    if (const Measurement* m = find_measurement(*step, sweep.measurement)) {
      lo = std::min(lo, m->value * scale.factor);
      hi = std::max(hi, m->value * scale.factor);
    }
  }
  struct Line {
    double value;
    std::string label;
    bool hard;
  };
  std::vector<Line> lines;
  if (model->limits) {
    const Limits& l = *model->limits;
    auto add = [&](const std::optional<double>& v, const char* word, bool hard) {
      if (v)
        lines.push_back(
            {*v * scale.factor, std::string(word) + " " + num(*v * scale.factor), hard});
    };
    add(l.max, "max", true);
    add(l.min, "min", true);
    add(l.equals, "=", true);
    add(l.marginal_max, "marginal", false);
    add(l.marginal_min, "marginal", false);
  }
  for (const auto& line : lines) {
    lo = std::min(lo, line.value);
    hi = std::max(hi, line.value);
  }
  if (hi > lo) hi += (hi - lo) * 0.08;
  const auto [y_lo, y_hi] = nice_range(lo, hi, 6);
  auto y = [&, y_lo = y_lo, y_hi = y_hi](double v) {
    return top + plot_h - (v - y_lo) / (y_hi - y_lo) * plot_h;
  };

  const std::string axis_title = titled(*model, scale.unit);
  out << "<figure class=\"chart sweep\"><figcaption>" << esc(sweep.steps.front()->op)
      << " sweep: " << esc(shown_name(*model)) << " per channel, " << n << " channels, " << failing
      << " failing</figcaption>\n";
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << px(width) << "\" height=\""
      << px(height) << "\" viewBox=\"0 0 " << px(width) << " " << px(height)
      << "\" role=\"img\" aria-label=\"" << esc(axis_title) << " per channel\">\n";
  // Grid and the y axis.
  for (const double t : ticks(y_lo, y_hi, 6)) {
    out << "<line class=\"grid\" x1=\"" << px(left) << "\" x2=\"" << px(left + plot_w) << "\" y1=\""
        << px(y(t)) << "\" y2=\"" << px(y(t)) << "\"/>"
        << "<text class=\"tick\" x=\"" << px(left - 6) << "\" y=\"" << px(y(t) + 4)
        << "\" text-anchor=\"end\">" << esc(num(t)) << "</text>\n";
  }
  out << "<line class=\"axis\" x1=\"" << px(left) << "\" x2=\"" << px(left) << "\" y1=\"" << px(top)
      << "\" y2=\"" << px(top + plot_h) << "\"/>\n";
  out << "<line class=\"axis\" x1=\"" << px(left) << "\" x2=\"" << px(left + plot_w) << "\" y1=\""
      << px(y(std::max(y_lo, 0.0))) << "\" y2=\"" << px(y(std::max(y_lo, 0.0))) << "\"/>\n";
  out << "<text class=\"title\" transform=\"translate(16 " << px(top + plot_h / 2)
      << ") rotate(-90)\" text-anchor=\"middle\">" << esc(axis_title) << "</text>\n";
  out << "<text class=\"title\" x=\"" << px(left + plot_w / 2) << "\" y=\"" << px(height - 8)
      << "\" text-anchor=\"middle\">channel</text>\n";

  const double base = y(std::clamp(0.0, y_lo, y_hi));
  for (std::size_t i = 0; i < n; ++i) {
    const Step& step = *sweep.steps[i];
    const int channel = *step.channel();
    const double x = left + slot * static_cast<double>(i);
    const Measurement* m = find_measurement(step, sweep.measurement);
    const Verdict verdict = step.verdict;
    const std::string name = verdict_name(verdict);
    double bar_top = base, bar_h = 0;
    std::string tip = "channel " + std::to_string(channel) + ": ";
    if (m != nullptr) {
      const double v = y(m->value * scale.factor);
      bar_top = std::min(v, base);
      bar_h = std::fabs(base - v);
      tip += with_unit(m->value * scale.factor, scale.unit);
    } else {
      tip += "no value";
    }
    tip += ", " + name;
    if (!step.error.empty()) tip += ": " + step.error;
    out << "<rect class=\"bar v-" << name << "\" data-channel=\"" << channel << "\" data-verdict=\""
        << name << "\" x=\"" << px(x + slot * 0.15) << "\" y=\"" << px(bar_top) << "\" width=\""
        << px(slot * 0.7) << "\" height=\"" << px(bar_h) << "\" fill=\"" << colour_of(verdict)
        << "\"><title>" << esc(tip) << "</title></rect>\n";
    const double centre = x + slot / 2;
    out << "<text class=\"tick" << (verdict == Verdict::kFail ? " failing" : "") << "\" x=\""
        << px(centre) << "\" y=\"" << px(top + plot_h + 16) << "\" text-anchor=\"middle\">"
        << channel << "</text>\n";
    if (verdict == Verdict::kFail && m != nullptr) {
      // The failing bar's value above it, and a mark under its channel.
      out << "<text class=\"value failing\" transform=\"translate(" << px(centre + 4) << " "
          << px(bar_top - 4) << ") rotate(-90)\">" << esc(num(m->value * scale.factor, 3))
          << "</text>\n";
      out << "<path class=\"mark\" d=\"M" << px(centre) << " " << px(top + plot_h + 21)
          << " l-5 9 h10 z\" fill=\"" << colour_of(verdict) << "\"/>\n";
    } else if (m == nullptr) {
      out << "<text class=\"value\" x=\"" << px(centre) << "\" y=\"" << px(base - 4)
          << "\" text-anchor=\"middle\" fill=\"" << colour_of(verdict) << "\">"
          << short_verdict(verdict) << "</text>\n";
    }
  }
  for (const auto& line : lines) {
    out << "<line class=\"limit" << (line.hard ? "" : " marginal") << "\" x1=\"" << px(left)
        << "\" x2=\"" << px(left + plot_w) << "\" y1=\"" << px(y(line.value)) << "\" y2=\""
        << px(y(line.value)) << "\"/><text class=\"limit-label" << (line.hard ? "" : " marginal")
        << "\" x=\"" << px(left + plot_w + 6) << "\" y=\"" << px(y(line.value) + 4) << "\">"
        << esc(line.label + (scale.unit.empty() ? "" : " " + scale.unit)) << "</text>\n";
  }
  out << "</svg>\n";
  out << "<p class=\"legend\">" << badge(Verdict::kPass) << " " << badge(Verdict::kMarginal) << " "
      << badge(Verdict::kFail)
      << " bar colours; E, A, S: a channel without a value (ERROR, ABORTED, SKIPPED); the "
         "dashed line is the limit.</p></figure>\n";
}

// ---------------------------------------------------------------------------------------------
// Repeats: each measurement's values over the runs of a step

void repeat_chart(std::ostringstream& out, const Step& step) {
  std::vector<std::string> names;
  for (const auto& attempt : step.attempts) {
    for (const auto& m : attempt.measurements) {
      if (std::find(names.begin(), names.end(), m.name) == names.end()) names.push_back(m.name);
    }
  }
  if (names.empty()) return;
  const double left = 180, plot_w = 540, right = 190, row_h = 58, top = 8;
  const double width = left + plot_w + right;
  const double height = top + row_h * static_cast<double>(names.size()) + 6;
  out << "<figure class=\"chart repeat\"><figcaption>" << esc(step.name) << ": "
      << step.attempts.size() << " runs, each value (dot), their range (band) and mean (bar)"
      << "</figcaption>\n";
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << px(width) << "\" height=\""
      << px(height) << "\" viewBox=\"0 0 " << px(width) << " " << px(height)
      << "\" role=\"img\">\n";
  for (std::size_t row = 0; row < names.size(); ++row) {
    const double mid = top + row_h * static_cast<double>(row) + 22;
    std::vector<std::pair<const Attempt*, const Measurement*>> points;
    for (const auto& attempt : step.attempts) {
      for (const auto& m : attempt.measurements) {
        if (m.name == names[row]) points.emplace_back(&attempt, &m);
      }
    }
    const Measurement& model = *points.front().second;
    const Scale scale = scale_of(model);
    double lo = points.front().second->value * scale.factor, hi = lo, sum = 0;
    for (const auto& [attempt, m] : points) {
      lo = std::min(lo, m->value * scale.factor);
      hi = std::max(hi, m->value * scale.factor);
      sum += m->value * scale.factor;
    }
    const double mean = sum / static_cast<double>(points.size());
    std::vector<std::pair<double, std::string>> limits;
    if (model.limits) {
      const Limits& l = *model.limits;
      for (const auto& [value, word] :
           {std::pair{l.min, "min"}, std::pair{l.max, "max"}, std::pair{l.equals, "="},
            std::pair{l.marginal_min, "marginal"}, std::pair{l.marginal_max, "marginal"}}) {
        if (value) limits.emplace_back(*value * scale.factor, word);
      }
    }
    double a_lo = lo, a_hi = hi;
    for (const auto& [value, word] : limits) {
      a_lo = std::min(a_lo, value);
      a_hi = std::max(a_hi, value);
    }
    const auto [x_lo, x_hi] = nice_range(a_lo, a_hi, 5);
    auto x = [&, x_lo = x_lo, x_hi = x_hi](double v) {
      return left + (v - x_lo) / (x_hi - x_lo) * plot_w;
    };
    out << "<text class=\"title\" x=\"" << px(left - 10) << "\" y=\"" << px(mid + 4)
        << "\" text-anchor=\"end\">" << esc(titled(model, scale.unit)) << "</text>\n";
    out << "<line class=\"axis\" x1=\"" << px(left) << "\" x2=\"" << px(left + plot_w) << "\" y1=\""
        << px(mid + 12) << "\" y2=\"" << px(mid + 12) << "\"/>\n";
    for (const double t : ticks(x_lo, x_hi, 5)) {
      out << "<line class=\"axis\" x1=\"" << px(x(t)) << "\" x2=\"" << px(x(t)) << "\" y1=\""
          << px(mid + 12) << "\" y2=\"" << px(mid + 16) << "\"/><text class=\"tick\" x=\""
          << px(x(t)) << "\" y=\"" << px(mid + 27) << "\" text-anchor=\"middle\">" << esc(num(t))
          << "</text>\n";
    }
    out << "<rect class=\"range\" x=\"" << px(x(lo)) << "\" y=\"" << px(mid - 7) << "\" width=\""
        << px(std::max(1.0, x(hi) - x(lo))) << "\" height=\"14\"/>\n";
    for (const auto& [value, word] : limits) {
      const bool marginal = word == "marginal";
      out << "<line class=\"limit" << (marginal ? " marginal" : "") << "\" x1=\"" << px(x(value))
          << "\" x2=\"" << px(x(value)) << "\" y1=\"" << px(mid - 14) << "\" y2=\"" << px(mid + 12)
          << "\"/><text "
          << "class=\"limit-label" << (marginal ? " marginal" : "") << "\" x=\"" << px(x(value))
          << "\" y=\"" << px(mid - 16) << "\" text-anchor=\"middle\">"
          << esc(word + " " + num(value)) << "</text>\n";
    }
    for (const auto& [attempt, m] : points) {
      out << "<circle class=\"point v-" << verdict_name(m->verdict) << "\" cx=\""
          << px(x(m->value * scale.factor)) << "\" cy=\"" << px(mid) << "\" r=\"4.5\" fill=\""
          << colour_of(m->verdict) << "\"><title>run " << attempt->index << ": "
          << esc(shown_value(*m)) << ", " << verdict_name(m->verdict) << "</title></circle>\n";
    }
    out << "<line class=\"mean\" x1=\"" << px(x(mean)) << "\" x2=\"" << px(x(mean)) << "\" y1=\""
        << px(mid - 10) << "\" y2=\"" << px(mid + 10) << "\"/>\n";
    out << "<text class=\"tick\" x=\"" << px(left + plot_w + 10) << "\" y=\"" << px(mid + 4)
        << "\">" << esc("min " + num(lo) + " mean " + num(mean))
        << "</text><text class=\"tick\" x=\"" << px(left + plot_w + 10) << "\" y=\"" << px(mid + 18)
        << "\">" << esc("max " + num(hi)) << "</text>\n";
  }
  out << "</svg></figure>\n";
}

// ---------------------------------------------------------------------------------------------
// Timeline of the steps

void timeline(std::ostringstream& out, const Record& record) {
  if (record.steps.empty()) return;
  double end = record.duration_s;
  for (const auto& step : record.steps) end = std::max(end, step.started_s + step.duration_s);
  const std::size_t n = record.steps.size();
  const double row = n > 30 ? 14 : 20;
  const double left = 210, plot_w = 640, right = 30, top = 8, bottom = 40;
  const double width = left + plot_w + right;
  const double height = top + row * static_cast<double>(n) + bottom;
  const auto [t_lo, t_hi] = nice_range(0, std::max(end, 1e-3), 8);
  auto x = [&, t_lo = t_lo, t_hi = t_hi](double t) {
    return left + (t - t_lo) / (t_hi - t_lo) * plot_w;
  };
  out << "<figure class=\"chart timeline\"><figcaption>Steps over time, " << num(end, 4)
      << " s in all</figcaption>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << px(width)
      << "\" height=\"" << px(height) << "\" viewBox=\"0 0 " << px(width) << " " << px(height)
      << "\" role=\"img\">\n";
  const double axis_y = top + row * static_cast<double>(n);
  for (const double t : ticks(t_lo, t_hi, 8)) {
    out << "<line class=\"grid\" x1=\"" << px(x(t)) << "\" x2=\"" << px(x(t)) << "\" y1=\""
        << px(top) << "\" y2=\"" << px(axis_y) << "\"/><text class=\"tick\" x=\"" << px(x(t))
        << "\" y=\"" << px(axis_y + 15) << "\" text-anchor=\"middle\">" << esc(num(t))
        << "</text>\n";
  }
  out << "<text class=\"title\" x=\"" << px(left + plot_w / 2) << "\" y=\"" << px(height - 6)
      << "\" text-anchor=\"middle\">seconds from the start</text>\n";
  for (std::size_t i = 0; i < n; ++i) {
    const Step& step = record.steps[i];
    const double y = top + row * static_cast<double>(i);
    std::string label = step.name;
    if (label.size() > 30) label = label.substr(0, 29) + "\xe2\x80\xa6";
    out << "<text class=\"tick\" x=\"" << px(left - 8) << "\" y=\"" << px(y + row * 0.72)
        << "\" text-anchor=\"end\">" << esc(label) << "</text>";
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
.legend{font-size:12px;color:#57606a;margin:2px 0}
pre{background:#f6f8fa;padding:8px;overflow:auto;font-size:12px}
.warning{background:#fff8c5;border:1px solid #d4a72c;padding:8px 12px;border-radius:6px}
)";

void fact(std::ostringstream& out, const std::string& name, const std::string& value) {
  if (value.empty()) return;
  out << "<dt>" << esc(name) << "</dt><dd>" << esc(value) << "</dd>\n";
}

std::string hex(const char* format, std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
  return text;
}

// A version number of HCI or LMP as the Bluetooth version it stands for.
std::string version_name(std::int64_t version) {
  static constexpr const char* kNames[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1",
                                           "4.2",  "5.0", "5.1", "5.2", "5.3", "5.4", "6.0", "6.1"};
  if (version >= 0 && version < static_cast<std::int64_t>(std::size(kNames))) {
    return "Bluetooth " + std::string(kNames[version]);
  }
  return "an unknown version";
}

// The few company identifiers the station meets: its simulator's and its test controllers'.
const char* company_name(std::int64_t id) {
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
    const std::string named = text_of("bluetooth_version");
    text += ", " + (named.empty() ? version_name(hci) : "Bluetooth " + named);
    text += " (HCI version " + hex("0x%02x", hci);
    if (const auto revision = integer_of(controller, "hci_revision"); revision >= 0) {
      text += " revision " + hex("0x%04x", revision);
    }
    text += ")";
  }
  if (const auto lmp = integer_of(controller, "lmp_version"); lmp >= 0) {
    text += ", link manager " + version_name(lmp) + " (LMP version " + hex("0x%02x", lmp);
    if (const auto sub = integer_of(controller, "lmp_subversion"); sub >= 0) {
      text += " subversion " + hex("0x%04x", sub);
    }
    text += ")";
  }
  // Fields of another form (an older record's text) as they are.
  for (const char* key : {"hci_version", "lmp_version", "lmp_subversion", "manufacturer"}) {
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
  if (answered != controller.end() && answered->is_boolean() && !answered->get<bool>()) {
    text += ", did not answer its identity";
  }
  if (const std::string problem = text_of("problem"); !problem.empty()) text += ": " + problem;
  return text;
}

// The three cells of one measurement: name, value (with the spread over repeats), limits.
std::string measurement_cells(const Step& step, const Measurement* m) {
  if (m == nullptr) return "<td></td><td></td><td></td>";
  std::ostringstream out;
  out << "<td>" << esc(shown_name(*m)) << "</td><td class=\"num m-" << verdict_name(m->verdict)
      << "\">" << esc(shown_value(*m));
  for (const auto& st : step.statistics) {
    if (st.name != m->name || st.count < 2) continue;
    const Scale scale = scale_of(*m);
    out << " <small>(" << st.count << " runs: " << esc(num(st.min * scale.factor)) << " / "
        << esc(num(st.mean * scale.factor)) << " / " << esc(num(st.max * scale.factor))
        << " min/mean/max)</small>";
  }
  out << "</td><td>" << esc(shown_limits(*m)) << "</td>";
  return out.str();
}

std::string seconds(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

}  // namespace

std::string report_html(const Record& r) {
  std::ostringstream out;
  const std::string title = "bt-hw-test: " + (r.plan.name.empty() ? "run" : r.plan.name) +
                            (r.unit.empty() ? "" : ", unit " + r.unit) + ": " +
                            verdict_name(r.verdict);
  out << page_head(visible(title, true), kStyle);
  out << "<h1>" << esc(r.plan.name.empty() ? "bt-hw-test run" : r.plan.name) << "</h1>\n";
  out << "<div class=\"banner\" id=\"verdict\" data-verdict=\"" << verdict_name(r.verdict)
      << "\" style=\"background:" << colour_of(r.verdict) << "\"><span class=\"big\">"
      << verdict_name(r.verdict) << "</span><span class=\"counts\">unit "
      << esc(r.unit.empty() ? "(not named)" : r.unit) << " &middot; " << r.counts.passed
      << " passed, " << r.counts.marginal << " marginal, " << r.counts.failed << " failed, "
      << r.counts.errors << " errors, " << r.counts.aborted << " aborted, " << r.counts.skipped
      << " skipped</span></div>\n";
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
  fact(out, "Exit status",
       (r.exit_status ? std::to_string(*r.exit_status) : std::string("(none yet)")) +
           (r.signal != 0 ? " (signal " + std::to_string(r.signal) + ")" : ""));
  fact(out, "Station", r.station.host);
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
  for (const auto& [name, present] :
       std::vector<std::pair<std::string, bool>>{{"record.json", true},
                                                 {"junit.xml", junit_available()},
                                                 {r.log_file, !r.log_file.empty()},
                                                 {r.capture_file, !r.capture_file.empty()}}) {
    if (present) files += "<a href=\"" + esc(name) + "\">" + esc(name) + "</a> ";
  }
  out << "<p>Files: " << files << "</p>\n";

  const auto sweeps = sweeps_of(r);
  bool repeats = false;
  for (const auto& step : r.steps) repeats = repeats || step.attempts.size() > 1;
  if (!sweeps.empty()) {
    out << "<h2>Channel sweeps</h2>\n";
    for (const auto& sweep : sweeps) sweep_chart(out, sweep);
  }
  if (repeats) {
    out << "<h2>Repeated steps</h2>\n";
    for (const auto& step : r.steps) {
      if (step.attempts.size() > 1) repeat_chart(out, step);
    }
  }
  out << "<h2>Steps</h2>\n<table class=\"steps\">\n<thead><tr><th>#</th><th>Step</th><th>Op</th>"
         "<th>Arguments</th><th>Measurement</th><th>Value</th><th>Limits</th><th>Verdict</th>"
         "<th>Time (s)</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    const Step& step = r.steps[i];
    // A row per measurement; the step's own cells span them.
    const std::size_t rows = std::max<std::size_t>(1, step.measurements.size());
    const std::string span = rows > 1 ? " rowspan=\"" + std::to_string(rows) + "\"" : "";
    const char* row_class = verdict_name(step.verdict);
    out << "<tr class=\"row-" << row_class << "\"><td class=\"num\"" << span << ">" << i + 1
        << "</td><td" << span << ">" << esc(step.name) << "</td><td" << span << ">" << esc(step.op)
        << "</td><td" << span << ">" << esc(arguments_text(step.arguments)) << "</td>"
        << measurement_cells(step, step.measurements.empty() ? nullptr : &step.measurements[0])
        << "<td" << span << ">" << badge(step.verdict) << "</td><td class=\"num\"" << span << ">"
        << seconds(step.duration_s) << "</td></tr>\n";
    for (std::size_t row = 1; row < rows; ++row) {
      out << "<tr class=\"row-" << row_class << "\">"
          << measurement_cells(step, &step.measurements[row]) << "</tr>\n";
    }
    std::string note;
    if (!step.error.empty()) note += esc(step.error);
    if (!step.diagnosis.empty())
      note += (note.empty() ? "" : "<br>") + ("diagnosis: " + esc(step.diagnosis));
    for (const auto& attempt : step.attempts) {
      if (step.attempts.size() > 1 && !attempt.error.empty()) {
        note += (note.empty() ? "" : "<br>") +
                ("run " + std::to_string(attempt.index) + ": " + esc(attempt.error));
      }
    }
    for (const auto& hook : step.hooks) {
      if (hook.exit_status == 0 && hook.signal == 0 && hook.error.empty()) continue;
      note += (note.empty() ? "" : "<br>") +
              esc(hook.phase + " hook `" + hook.command + "`: " +
                  (hook.error.empty() ? "exit " + std::to_string(hook.exit_status) : hook.error));
    }
    if (!note.empty())
      out << "<tr class=\"note\"><td></td><td colspan=\"8\">" << note << "</td></tr>\n";
  }
  out << "</tbody></table>\n";
  if (!r.steps.empty()) {
    out << "<h2>Timeline</h2>\n";
    timeline(out, r);
  }
  if (!r.plan.text.empty()) {
    out << "<h2>Plan</h2>\n<details><summary>"
        << esc(r.plan.file.empty() ? r.plan.name : r.plan.file) << "</summary><pre>"
        << esc(r.plan.text) << "</pre></details>\n";
  }
  out << "</body>\n</html>\n";
  return out.str();
}

}  // namespace bthw::record
