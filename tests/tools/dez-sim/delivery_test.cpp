// A reply's pieces and their timing, and the event loop's sleep until the next is due.

#include "delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "link/state/frame_text.h"
#include "link/state/frames.h"

#include "simulator.h"

namespace brovik::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(DezSimDelivery, CutsAndTimesTheReply) {
  using us = std::chrono::microseconds;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::size_t> sizes;
    std::vector<us> after;
  };
  const std::vector<Case> cases = {
      {{}, {7}, {0us}},
      {{"--delay", "250"}, {7}, {250ms}},
      {{"--split", "40"}, {3, 4}, {0us, 40ms}},
      {{"--split", "40", "--delay", "5"}, {3, 4}, {5ms, 40ms}},
      {{"--pace"}, {1, 1, 1, 1, 1, 1, 1}, {0us, 2500us, 2500us, 2500us, 2500us, 2500us, 2500us}},
      {{"--pace", "--split", "40"},
       {1, 1, 1, 1, 1, 1, 1},
       {0us, 2500us, 2500us, 40ms, 2500us, 2500us, 2500us}},
  };
  const Bytes reply = encodeReply(0x0005);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult parsed = parseOptions(c.args);
    ASSERT_EQ(parsed.action, ParseResult::Action::Run);
    const std::vector<Piece> pieces = planDelivery(reply, parsed.options);
    std::vector<std::size_t> sizes;
    std::vector<us> after;
    Bytes joined;
    for (const Piece& p : pieces) {
      sizes.push_back(p.bytes.size());
      after.push_back(p.after);
      joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(joined, reply);
  }
  // A doubled DLE makes the frame longer; the cut stays in the middle.
  Options split;
  split.split = 10ms;
  const std::vector<Piece> nine = planDelivery(encodeReply(0x1010), split);
  ASSERT_EQ(nine.size(), 2u);
  EXPECT_EQ(nine[0].bytes.size(), 4u);
  EXPECT_EQ(nine[1].bytes.size(), 5u);
}

// The event loop sleeps until the next piece is due, to the nanosecond: a paced reply
// leaves on its 2.5 ms grid, not on whole milliseconds (a 3 ms sleep for a piece due in
// 2.5 ms would put a gap of more than 3 ms into the reply, which ends the reader's read).
TEST(DezSimDelivery, TheLoopSleepsUntilThePieceIsDue) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* what;
    std::optional<ns> wakeIn;  // from now; none when nothing is due
    bool hungUp;
    std::optional<ns> sleep;
  };
  const std::vector<Case> cases = {
      {"the next paced byte", 2500us, false, 2500us},
      {"a piece due in 1 ns", 1ns, false, 1ns},
      {"a piece due in 2 ms", 2ms, false, 2ms},
      {"a piece due now", 0ns, false, 0ns},
      {"a piece overdue", -3ms, false, 0ns},
      {"nothing due", std::nullopt, false, std::nullopt},
      {"far off", 2min, false, 60s},
      {"hung up, nothing due", std::nullopt, true, 50ms},
      {"hung up, a piece due sooner than the nap", 2500us, true, 2500us},
      {"hung up, a piece due later than the nap", 80ms, true, 50ms},
  };
  const SteadyClock::time_point now = SteadyClock::time_point{} + 1000s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<SteadyClock::time_point> wake;
    if (c.wakeIn) wake = now + *c.wakeIn;
    EXPECT_EQ(loopSleep(now, wake, c.hungUp), c.sleep);
  }
}
}  // namespace
}  // namespace brovik::sim
