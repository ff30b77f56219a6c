// The threshold ranges of a check, in the monitoring plugins' syntax.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "check_range.h"

namespace brovik::line {
namespace {

TEST(ThresholdRanges, TheGuidelinesSyntax) {
  struct Case {
    const char* text;
    std::vector<double> alert;
    std::vector<double> quiet;
  };
  const Case cases[] = {
      {"10", {-1, 10.5, 100}, {0, 5, 10}},   // outside 0..10
      {"10:", {0, 9.9}, {10, 100, 1e9}},     // below 10
      {"~:10", {10.1, 100}, {-1e9, 0, 10}},  // above 10
      {"10:20", {9, 21}, {10, 15, 20}},      // outside 10..20
      {"@10:20", {10, 15, 20}, {9, 21}},     // inside 10..20
      {"100:", {99.9, 0}, {100}},            // the default warning
      {"1:", {0, 0.5}, {1, 100}},            // the default critical
      {":50", {51}, {0, 50}},                // an empty start is 0
      {"~:", {}, {-1, 0, 100}},              // never
      {"@~:0", {-5, 0}, {0.1, 100}},         // inside, unbounded below
      {"-5:5.5", {-6, 5.6}, {-5, 0, 5.5}},   // signs and fractions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ThresholdRange> r = ThresholdRange::parse(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), c.text);
    for (const double v : c.alert) EXPECT_TRUE(r->alerts(v)) << v;
    for (const double v : c.quiet) EXPECT_FALSE(r->alerts(v)) << v;
  }
  for (const char* bad : {"", "@", "x", "20:10", "1:2:3", "~", "10:~", "1e3", "0x10", "inf",
                          "nan:", "10 ", "1,5", "--1", "1234567890123456"}) {
    EXPECT_FALSE(ThresholdRange::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace brovik::line
