// The answer to each poll: the faults skip the polls they ask for, a seed repeats a run,
// and a garbled reply differs in one byte.

#include "responder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "link/state/frame_text.h"
#include "link/state/frames.h"

namespace brovik::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Polls the responder and notes 'y' for an answer and 'n' for a skip. It needs a fresh Responder,
// because the poll numbers are expected to start at 1; skipped polls are counted too.
std::string pattern(Responder& r, int polls) {
  std::string answered;
  for (int i = 1; i <= polls; ++i) {
    const Answer a = r.onPoll();
    EXPECT_EQ(a.poll, static_cast<std::uint64_t>(i));
    answered += a.answered() ? 'y' : 'n';
  }
  return answered;
}

TEST(DezSimResponder, SkipsThePollsTheFaultsAskFor) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::string_view skip;
  };
  // Outage bounds are poll numbers from 1, both included: 2:3 silences the second and third poll,
  // and of 5:9 only the fifth falls within the five polls made here. A drop of 0 or 1 leaves
  // nothing to chance, so the result does not hang on the seed.
  const std::vector<Case> cases = {
      {{}, "yyyyy", ""},
      {{"--silent"}, "nnnnn", "silent"},
      {{"--outage", "2:3"}, "ynnyy", "outage"},
      {{"--outage", "5:9"}, "yyyyn", "outage"},
      {{"--drop", "1"}, "nnnnn", "dropped"},
      {{"--drop", "0"}, "yyyyy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult parsed = parseOptions(c.args);
    ASSERT_EQ(parsed.action, ParseResult::Action::Run);
    Responder r(parsed.options, 1);
    std::string got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Answer a = r.onPoll();
      got += a.answered() ? 'y' : 'n';
      if (a.answered()) {
        // No case sets a status or a garble, so an answer is the untouched frame for status 0.
        EXPECT_EQ(a.reply, encodeReply(0));
      } else {
        EXPECT_EQ(a.skip, c.skip);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DezSimResponder, TheSeedRepeatsARun) {
  Options o;
  o.drop = 0.5;
  o.garble = 0.5;
  Responder a(o, 42), b(o, 42), other(o, 43);
  const std::string runA = pattern(a, 200);
  EXPECT_EQ(runA, pattern(b, 200));
  EXPECT_NE(runA, pattern(other, 200));
  // With a drop of 0.5 about 100 of the 200 polls are answered, with a standard deviation near 7,
  // so the bounds of 60 and 140 are wide.
  const auto answered = std::count(runA.begin(), runA.end(), 'y');
  EXPECT_GT(answered, 60);
  EXPECT_LT(answered, 140);
}

TEST(DezSimResponder, GarbleChangesExactlyOneByte) {
  // 0x1010 has bytes equal to DLE, which the frame doubles, so a longer reply is garbled as well.
  for (const std::uint16_t status : {0x0005, 0x1010, 0xFFFF}) {
    Options o;
    o.status = status;
    o.garble = 1.0;
    Responder r(o, 7);
    const Bytes clean = encodeReply(status);
    for (int i = 0; i < 50; ++i) {
      const Answer a = r.onPoll();
      ASSERT_EQ(a.reply.size(), clean.size());
      // Checked before the cast, which would turn a negative position into a huge index.
      ASSERT_GE(a.garbledAt, 0);
      const auto at = static_cast<std::size_t>(a.garbledAt);
      EXPECT_EQ(a.garbledFrom, clean[at]);
      int differing = 0;
      for (std::size_t k = 0; k < clean.size(); ++k) differing += a.reply[k] != clean[k];
      EXPECT_EQ(differing, 1);
      EXPECT_NE(a.reply[at], clean[at]);
    }
  }
}
}  // namespace
}  // namespace brovik::sim
