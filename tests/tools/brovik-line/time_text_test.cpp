// Times in the texts of a check, in the local time of any zone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check_fixtures.h"
#include "time_text.h"

namespace brovik::line {
namespace {

TEST(TimeText, LocalTimeInAnyZone) {
  TimeZone moscow("MSK-3");
  EXPECT_EQ(clockText(kWhen), "14:03:07.123");
  EXPECT_EQ(isoTime(kWhen), "2024-05-01T14:03:07.123+03:00");
  TimeZone west("XYZ+4:30");
  EXPECT_EQ(isoTime(kWhen), "2024-05-01T06:33:07.123-04:30");
}

}  // namespace
}  // namespace brovik::line
