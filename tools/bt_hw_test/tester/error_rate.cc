// The incomplete beta function as a continued fraction (modified Lentz), its inverse by
// bisection, and the error rate of a count.
#include "error_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bthw::tool::tester {

namespace {

// The continued fraction of I_x(a, b) / (x^a (1 - x)^b / (a B(a, b))); it converges quickly for
// x < (a + 1) / (a + b + 2), in about sqrt(max(a, b)) terms at worst.
double beta_fraction(double a, double b, double x) {
  constexpr double kTiny = 1e-300;
  constexpr double kEpsilon = 1e-15;
  constexpr int kTerms = 10'000'000;
  const double qab = a + b, qap = a + 1, qam = a - 1;
  double c = 1, d = 1 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1 / d;
  double h = d;
  for (int m = 1; m <= kTerms; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < kEpsilon) break;
  }
  return h;
}

}  // namespace

double regularized_incomplete_beta(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const double log_front =
      std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
  const double front = std::exp(log_front);
  if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(a, b, x) / a;
  return 1 - front * beta_fraction(b, a, 1 - x) / b;
}

double clopper_pearson_upper(std::uint64_t errors, std::uint64_t trials, double confidence) {
  if (trials == 0 || errors >= trials) return 1;
  // P(X <= k | n, p) = 1 - I_p(k + 1, n - k) falls from 1 to 0 as p rises: the bound is the p at
  // which I_p(k + 1, n - k) reaches the confidence.
  const double a = static_cast<double>(errors) + 1;
  const double b = static_cast<double>(trials - errors);
  double low = static_cast<double>(errors) / static_cast<double>(trials), high = 1;
  for (int i = 0; i < 200 && high - low > 1e-15 * high; ++i) {
    const double middle = (low + high) / 2;
    if (regularized_incomplete_beta(a, b, middle) < confidence) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

std::uint64_t count_tolerance(double sent, std::uint64_t windows, double uncertain) {
  const double tolerance =
      static_cast<double>(windows) + std::ceil(std::max(sent, 0.0) * 0.001 + uncertain);
  return static_cast<std::uint64_t>(std::max(tolerance, 0.0));
}

std::optional<ErrorRate> error_rate(double sent, std::uint64_t received, std::uint64_t tolerance,
                                    std::string& error) {
  const double packets = std::round(sent);
  if (!(packets >= 1)) {
    error = "nothing was sent: no error rate";
    return std::nullopt;
  }
  ErrorRate out;
  out.sent = static_cast<std::uint64_t>(packets);
  if (received > out.sent) {
    if (received - out.sent > tolerance) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "more received than sent: %llu packets counted, %llu sent (at most %llu more "
                    "can be right)",
                    static_cast<unsigned long long>(received),
                    static_cast<unsigned long long>(out.sent),
                    static_cast<unsigned long long>(tolerance));
      error = line;
      return std::nullopt;
    }
    received = out.sent;
  }
  out.lost = out.sent - received;
  out.rate = static_cast<double>(out.lost) / static_cast<double>(out.sent);
  out.upper_95 = clopper_pearson_upper(out.lost, out.sent);
  return out;
}

}  // namespace bthw::tool::tester
