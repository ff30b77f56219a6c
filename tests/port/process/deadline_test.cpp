/*
 * Checks a point in time that waits are measured against, and its conversion to the forms that
 * poll() and ppoll() take. Most checks pass the current moment in as an argument, so their results
 * do not depend on how fast the machine runs; the last test alone really waits.
 */
#include "port/process/deadline.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

namespace brovik {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// A fixed moment: the questions take it instead of the real time.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

TEST(Deadline, WhatIsLeftInEachFormOfWait) {
  struct Case {
    const char* what;
    Clock::duration left;  // from kStart to the deadline
    bool expired;
    Clock::duration remaining;
    time_t seconds;
    long nanoseconds;
    int pollMs;
  };
  // Poll takes whole milliseconds, so a part is rounded up: 1500 us gives 2, where 1 would wake
  // before the deadline. Thirty days are 2,592,000,000 ms, more than an int of 32 bits holds, so
  // the wait is cut to INT_MAX.
  const Case cases[] = {
      {"far ahead", 2500ms, false, 2500ms, 2, 500'000'000, 2500},
      {"a part of a millisecond, rounded up for poll", 1500us, false, 1500us, 0, 1'500'000, 2},
      {"one nanosecond", 1ns, false, 1ns, 0, 1, 1},
      {"whole seconds", 3s, false, 3s, 3, 0, 3000},
      {"due now", 0ns, true, 0ns, 0, 0, 0},
      {"passed", -40ms, true, 0ns, 0, 0, 0},
      {"beyond what poll takes", 30 * 24h, false, 30 * 24h, 30 * 24 * 3600, 0, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Deadline d = Deadline::in(c.left, kStart);
    EXPECT_EQ(d.at(), kStart + c.left);
    EXPECT_EQ(d.expired(kStart), c.expired);
    EXPECT_EQ(d.remaining(kStart), c.remaining);
    const timespec ts = d.asTimespec(kStart);
    EXPECT_EQ(ts.tv_sec, c.seconds);
    EXPECT_EQ(ts.tv_nsec, c.nanoseconds);
    EXPECT_EQ(d.pollMs(kStart), c.pollMs);
  }
}

TEST(Deadline, TheTimeLeftShrinksAsTheClockMovesOn) {
  const Deadline d(kStart + 100ms);
  EXPECT_EQ(d.remaining(kStart + 30ms), 70ms);
  EXPECT_FALSE(d.expired(kStart + 99ms));
  // The deadline itself already counts as expired; 99 ms was still short of it.
  EXPECT_TRUE(d.expired(kStart + 100ms));
  EXPECT_EQ(d.pollMs(kStart + 150ms), 0) << "a poll on a passed deadline does not wait";
}

TEST(Deadline, ASpanForASleepIsNeverNegative) {
  // A negative span becomes zero, since a timespec with negative fields is refused by the system
  // calls.
  EXPECT_EQ(asTimespec(-5s).tv_sec, 0);
  EXPECT_EQ(asTimespec(-5s).tv_nsec, 0);
  // 1,234,567 us split into 1 s and 234,567 us, which is 234,567,000 ns.
  const timespec ts = asTimespec(1234567us);
  EXPECT_EQ(ts.tv_sec, 1);
  EXPECT_EQ(ts.tv_nsec, 234'567'000);
}

// The one wait on the real clock: ppoll() takes the time left and returns by the deadline.
TEST(Deadline, PpollWaitsOutTheTimeLeft) {
  const Deadline d = Deadline::in(20ms);
  const timespec wait = d.asTimespec();
  // With no descriptors to watch, 0 can only mean that the time ran out.
  EXPECT_EQ(::ppoll(nullptr, 0, &wait, nullptr), 0);
  EXPECT_TRUE(d.expired());
}

}  // namespace
}  // namespace brovik
