#include "port/serial/read_rule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace brovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// One read's standing and when it must end if nothing more arrives. The figures are the
// rule's as the gateway line needs it: a total of 10 + N ms, a gap of more than 3 ms, both
// widened by the driver's hold-back of at most 20 ms.
struct Case {
  const char* name;
  std::size_t asked;
  std::size_t got;
  std::optional<nanoseconds> lastArrival;  // after the start; with got > 0
  microseconds holdBack;
  nanoseconds ends;  // after the start
  bool byGap;        // the gap ends it: "more than" the gap, so only after that instant
};

const Case kCases[] = {
    // Nothing has come: only the total counts.
    {"silent 30-byte read", 30, 0, std::nullopt, 0us, 40ms, false},
    {"silent 1-byte read", 1, 0, std::nullopt, 0us, 11ms, false},
    {"silent 7-byte read", 7, 0, std::nullopt, 0us, 17ms, false},
    {"silent read, hold-back of 10 ms", 30, 0, std::nullopt, 10ms, 50ms, false},
    {"silent read, FTDI holding 17 ms back", 30, 0, std::nullopt, 17ms, 57ms, false},
    {"silent read, hold-back of 2.5 ms", 30, 0, std::nullopt, 2500us, 42500us, false},
    {"silent read, hold-back at the limit", 30, 0, std::nullopt, 20ms, 60ms, false},
    {"silent read, hold-back above the limit", 30, 0, std::nullopt, 25ms, 60ms, false},
    {"silent read, negative hold-back", 30, 0, std::nullopt, -5ms, 40ms, false},
    {"the largest read whose total grows", 1'000'000, 0, std::nullopt, 0us,
     nanoseconds(10ms) + nanoseconds(1'000'000ms), false},
    {"one byte more: the total stops growing", 1'000'001, 0, std::nullopt, 0us,
     nanoseconds(10ms) + nanoseconds(1'000'000ms), false},
    // Bytes have come: the gap after the last one, unless the total is earlier.
    {"gap after the first bytes", 30, 7, 5ms, 0us, 8ms, true},
    {"gap, hold-back of 10 ms", 30, 7, 5ms, 10ms, 18ms, true},
    {"gap, FTDI holding 17 ms back", 30, 7, 5ms, 17ms, 25ms, true},
    {"gap, hold-back above the limit", 30, 7, 5ms, 40ms, 28ms, true},
    {"gap ending exactly at the total: the total", 30, 9, 37ms, 0us, 40ms, false},
    {"gap ending after the total: the total", 30, 9, 38ms, 0us, 40ms, false},
    {"gap ending just before the total", 30, 9, nanoseconds(37ms) - 1ns, 0us,
     nanoseconds(40ms) - 1ns, true},
    {"late byte, hold-back widening both", 30, 9, 45ms, 10ms, 50ms, false},
};

ReadProgress progressOf(const Case& c, Clock::time_point start) {
  ReadProgress p;
  p.start = start;
  p.asked = c.asked;
  p.got = c.got;
  if (c.lastArrival) p.lastArrival = start + *c.lastArrival;
  return p;
}

TEST(ReadRule, EndsOnTheRightSideOfEveryThreshold) {
  const Clock::time_point start = Clock::time_point{} + 1000s;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadProgress p = progressOf(c, start);
    const Clock::time_point ends = start + c.ends;
    EXPECT_EQ(readWakeUp(p, c.holdBack), ends)
        << "wakes up " << (readWakeUp(p, c.holdBack) - start).count() << " ns after the start";
    EXPECT_FALSE(readOver(p, c.holdBack, start)) << "at the start";
    EXPECT_FALSE(readOver(p, c.holdBack, ends - 1ns)) << "just before";
    EXPECT_EQ(readOver(p, c.holdBack, ends), !c.byGap) << "at the instant";
    EXPECT_TRUE(readOver(p, c.holdBack, ends + 1ns)) << "just after";
  }
}

// A 16550A's worst pause within a reply of at most 9 bytes at each of its receive triggers:
// the bytes below the trigger wait 4 characters after the last of them, plus the driver's
// delivery of up to 1.8 ms; at a trigger of 1 the pause between two bytes (3.34 ms at
// worst on the emulated PC). The read goes on through it and ends only after the gap
// widened by the UART's hold-back (a hold-back of 10 ms ended the read within the pause at
// a trigger of 4 and, under load, of 8).
TEST(ReadRule, EachReceiveTriggersWorstPauseIsWithinTheGap) {
  const Clock::time_point start = Clock::time_point{} + 1000s;
  struct Trigger {
    const char* name;
    microseconds holdBack;
    microseconds pause;  // after the last byte handed over
    microseconds ends;   // after the last byte handed over
  };
  const Trigger cases[] = {
      {"trigger 1: one byte to the next", 2500us, 3340us, 5500us},
      {"trigger 4: 7 bytes as 4 + 3", 20ms, 19300us, 23ms},
      {"trigger 8: 9 bytes as 8 + 1", 20ms, 14300us, 23ms},
      {"trigger 8 under load (measured)", 20ms, 15400us, 23ms},
  };
  for (const Trigger& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadProgress p{start, 30, 4, start + 5ms};
    const Clock::time_point last = p.lastArrival;
    EXPECT_FALSE(readOver(p, c.holdBack, last + c.pause)) << "within the pause";
    EXPECT_EQ(readWakeUp(p, c.holdBack), last + c.ends);
    EXPECT_FALSE(readOver(p, c.holdBack, last + c.ends)) << "at the end of the gap";
    EXPECT_TRUE(readOver(p, c.holdBack, last + c.ends + 1ns)) << "just after it";
  }
  // Trigger 14: a reply of at most 9 bytes stays below it and is handed over whole
  // 10 + 1.8 ms after its last byte, which left the gateway 38 ms after the request: within
  // the total widened by the hold-back (60 ms), not the old one (50 ms) at worst.
  const ReadProgress silent{start, 30, 0, {}};
  EXPECT_FALSE(readOver(silent, 20ms, start + 49800us));
  EXPECT_EQ(readWakeUp(silent, 20ms), start + 60ms);
}

TEST(ReadRule, EveryByteAskedForEndsTheReadAtOnce) {
  const Clock::time_point start = Clock::time_point{} + 1000s;
  struct Full {
    std::size_t asked, got;
    bool over;
  };
  const Full cases[] = {{30, 30, true}, {30, 29, false}, {1, 1, true}, {0, 0, true}};
  for (const Full& c : cases) {
    SCOPED_TRACE(std::to_string(c.got) + " of " + std::to_string(c.asked));
    ReadProgress p{start, c.asked, c.got, start + 1ms};
    EXPECT_EQ(readOver(p, 0us, start + 1ms), c.over);
    EXPECT_EQ(readOver(p, 20ms, start + 1ms), c.over);
  }
}

TEST(ReadRule, TheHoldBackTakenIsLimited) {
  struct Limit {
    microseconds given, taken;
  };
  const Limit cases[] = {{-1us, 0us},        {0us, 0us},   {1us, 1us},      {10ms, 10ms},
                         {19999us, 19999us}, {20ms, 20ms}, {20001us, 20ms}, {1s, 20ms}};
  for (const Limit& c : cases) {
    EXPECT_EQ(readHoldBack(c.given), c.taken) << c.given.count() << " us";
  }
}

}  // namespace
}  // namespace brovik
