// Error rates from counts: what a receiver counted against what was sent, and the exact
// (Clopper-Pearson) one-sided upper bound that the sample can vouch for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bthw::tool::tester {

// I_x(a, b), the regularized incomplete beta function, for a, b > 0 and x in [0, 1].
double regularized_incomplete_beta(double a, double b, double x);

// The smallest p with P(X <= errors | trials, p) <= 1 - confidence: the one-sided upper bound
// on the error probability at that confidence (0.95). 1 when every trial failed; trials > 0.
double clopper_pearson_upper(std::uint64_t errors, std::uint64_t trials, double confidence = 0.95);

// How many more than `sent` a count may hold before it cannot be right: one packet per counting
// window (the phase of the tester's packets against the window's edges) and 0.1 % of what was
// sent (the two clocks' drift), plus `uncertain` packets where `sent` is an estimate.
std::uint64_t count_tolerance(double sent, std::uint64_t windows, double uncertain = 0);

// A receiver's count judged against what was sent.
struct ErrorRate {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  double rate = 0;      // lost / sent, within 0..1
  double upper_95 = 0;  // clopper_pearson_upper(lost, sent)
};

// The error rate of `received` out of `sent`; a count at most `tolerance` above what was sent
// loses nothing. Empty with the reason in `error` when nothing was sent or the count exceeds
// what was sent beyond the tolerance ("more received than sent").
std::optional<ErrorRate> error_rate(double sent, std::uint64_t received, std::uint64_t tolerance,
                                    std::string& error);

}  // namespace bthw::tool::tester
