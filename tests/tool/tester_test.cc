// The RF tester's room in process: error rates and their bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "tester/error_rate.h"

namespace bthw::tool::tester {
namespace {

// P(X <= k) for X ~ Binomial(n, p), summed term by term in logarithms: an independent way to the
// probability that the bound must give.
double binomial_cdf(std::uint64_t k, std::uint64_t n, double p) {
  double sum = 0;
  for (std::uint64_t i = 0; i <= k; ++i) {
    const double log_term =
        std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
        std::lgamma(static_cast<double>(n - i) + 1) + static_cast<double>(i) * std::log(p) +
        static_cast<double>(n - i) * std::log1p(-p);
    sum += std::exp(log_term);
  }
  return sum;
}

TEST(ClopperPearson, NoErrorsIsTheClosedForm) {
  for (const std::uint64_t n : {1ULL, 2ULL, 10ULL, 1500ULL, 1'000'000ULL, 4'000'000'000ULL}) {
    // 1 - 0.05^(1/n), written so that it keeps its digits for large n.
    const double expected = -std::expm1(std::log(0.05) / static_cast<double>(n));
    EXPECT_NEAR(clopper_pearson_upper(0, n), expected, expected * 1e-5) << n;
  }
}

TEST(ClopperPearson, AllButOneLostIsTheClosedForm) {
  // P(X <= n - 1) = 1 - p^n = 0.05 at p = 0.95^(1/n).
  for (const std::uint64_t n : {2ULL, 37ULL, 1500ULL}) {
    EXPECT_NEAR(clopper_pearson_upper(n - 1, n), std::pow(0.95, 1.0 / static_cast<double>(n)),
                1e-12)
        << n;
  }
  EXPECT_EQ(clopper_pearson_upper(1500, 1500), 1.0);
  EXPECT_EQ(clopper_pearson_upper(0, 0), 1.0);
}

TEST(ClopperPearson, LeavesFivePercentBelowTheCount) {
  struct Case {
    std::uint64_t errors, trials;
  };
  for (const Case c : {Case{1, 10}, Case{3, 20}, Case{5, 1000}, Case{450, 1500}, Case{17, 172584},
                       Case{1499, 1600}}) {
    const double bound = clopper_pearson_upper(c.errors, c.trials);
    EXPECT_GT(bound, static_cast<double>(c.errors) / static_cast<double>(c.trials));
    EXPECT_LE(bound, 1.0);
    EXPECT_NEAR(binomial_cdf(c.errors, c.trials, bound), 0.05, 1e-9)
        << c.errors << " of " << c.trials;
  }
  // 450 lost of 1500 is 30.0 %, but the sample vouches only for about 32 % (the normal
  // approximation with continuity correction gives 0.3003 + 1.645 * 0.01183 = 0.3198).
  const double bound = clopper_pearson_upper(450, 1500);
  EXPECT_GT(bound, 0.308);
  EXPECT_LT(bound, 0.321);
}

TEST(IncompleteBeta, KnownValues) {
  // I_x(1, 1) = x; I_x(a, 1) = x^a; I_x(1, b) = 1 - (1 - x)^b; I_0.5(a, a) = 0.5.
  EXPECT_NEAR(regularized_incomplete_beta(1, 1, 0.3), 0.3, 1e-14);
  EXPECT_NEAR(regularized_incomplete_beta(3, 1, 0.7), std::pow(0.7, 3), 1e-14);
  EXPECT_NEAR(regularized_incomplete_beta(1, 40, 0.02), 1 - std::pow(0.98, 40), 1e-13);
  EXPECT_NEAR(regularized_incomplete_beta(250, 250, 0.5), 0.5, 1e-12);
  EXPECT_EQ(regularized_incomplete_beta(2, 3, 0), 0);
  EXPECT_EQ(regularized_incomplete_beta(2, 3, 1), 1);
}

TEST(ErrorRate, WithinZeroToOne) {
  std::string why;
  struct Case {
    double sent;
    std::uint64_t received, tolerance;
    std::uint64_t lost;
    double rate;
  };
  for (const Case c :
       {Case{1600, 1600, 2, 0, 0.0}, Case{1600, 1602, 2, 0, 0.0}, Case{1600, 0, 2, 1600, 1.0},
        Case{1500, 1050, 0, 450, 0.3}, Case{1599.6, 1500, 0, 100, 0.0625}}) {
    const auto per = error_rate(c.sent, c.received, c.tolerance, why);
    ASSERT_TRUE(per) << why;
    EXPECT_EQ(per->lost, c.lost) << c.received;
    EXPECT_DOUBLE_EQ(per->rate, c.rate) << c.received;
    EXPECT_GE(per->upper_95, per->rate);
    EXPECT_LE(per->upper_95, 1.0);
  }
}

TEST(ErrorRate, MoreReceivedThanSentBeyondTheToleranceIsAnError) {
  std::string why;
  EXPECT_FALSE(error_rate(1600, 1603, 2, why));
  EXPECT_EQ(why,
            "more received than sent: 1603 packets counted, 1600 sent (at most 2 more can be "
            "right)");
  why.clear();
  EXPECT_FALSE(error_rate(0.2, 0, 5, why));
  EXPECT_EQ(why, "nothing was sent: no error rate");
}

TEST(ErrorRate, Tolerance) {
  // A window per packet of phase, 0.1 % of what was sent rounded up, and what the window's
  // edges leave uncertain.
  EXPECT_EQ(count_tolerance(1600, 1), 3u);
  EXPECT_EQ(count_tolerance(160000, 4), 164u);
  EXPECT_EQ(count_tolerance(1600, 1, 3.2), 6u);
}

}  // namespace
}  // namespace bthw::tool::tester
