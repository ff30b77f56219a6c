/*
 * Exercises the simulator from its command line to the timing of its replies, with plain values in
 * place of a serial line. Arguments become Options through parseOptions; these set up a Responder,
 * which answers or skips each poll, and planDelivery, which cuts a reply into timed pieces. On the
 * receiving side a StreamClassifier cuts bytes into segments and holds an unfinished beginning
 * until more bytes or a flush arrive. Classifier and Responder keep state between calls, so the
 * tests build fresh ones, and only constant frames are shared. Times are passed in and compared,
 * so no test waits for one.
 */
#include "dez_sim_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "link/state/frames.h"
#include "simulator.h"

namespace brovik::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The link's frames as vectors, the form in which the tests join, slice and compare them.
const Bytes kPoll(pollRequest.begin(), pollRequest.end());
const Bytes kEscape(escapeBurst.begin(), escapeBurst.end());
const Bytes kProbe(probeText.begin(), probeText.end());

// Joins the parts in order; a braced list such as {0xAA} can stand beside a whole frame.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- Command line ---------------------------------------------------------------------

void expectSameOptions(const Options& want, const Options& got) {
  // One expectation per field, none of them fatal, so a failed case lists all the fields that
  // differ. A new field of Options has to be added here, or the cases no longer cover it.
  EXPECT_EQ(want.com, got.com);
  EXPECT_EQ(want.device, got.device);
  EXPECT_EQ(want.socket, got.socket);
  EXPECT_EQ(want.force, got.force);
  EXPECT_EQ(want.status, got.status);
  EXPECT_EQ(want.silent, got.silent);
  // Allows for the last few bits of rounding, which an exact comparison of doubles would not.
  EXPECT_DOUBLE_EQ(want.drop, got.drop);
  EXPECT_DOUBLE_EQ(want.garble, got.garble);
  EXPECT_EQ(want.delay, got.delay);
  EXPECT_EQ(want.split, got.split);
  EXPECT_EQ(want.pace, got.pace);
  EXPECT_EQ(want.outageFirst, got.outageFirst);
  EXPECT_EQ(want.outageLast, got.outageLast);
  EXPECT_EQ(want.seed, got.seed);
  EXPECT_EQ(want.timestamps, got.timestamps);
}

TEST(DezSimOptions, AcceptsEveryOptionInBothForms) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Builds the wanted Options from the defaults plus the named change, so an option that also
  // alters some other field fails its case.
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  // Both "--name value" and "--name=value" are covered. Lists become bits, with controller n at
  // bit n-1: "1-4,9" is 0x000F + 0x0100 = 0x010F. A status may be decimal or hex with either case
  // of the x, and a repeated --status replaces the earlier one. An outage of 5:5 is a range of one
  // poll, and 4294967295 is the largest 32-bit seed.
  const std::vector<Case> cases = {
      {{}, Options{}},
      {{"--com", "5", "--force"}, with([](Options& o) { o.com = 5, o.force = true; })},
      {{"--com=1"}, with([](Options& o) { o.com = 1; })},
      {{"--present", "1,3,5"}, with([](Options& o) { o.status = 0x0015; })},
      {{"--present=1-4,9"}, with([](Options& o) { o.status = 0x010F; })},
      {{"--present", "14,1-14"}, with([](Options& o) { o.status = 0x3FFF; })},
      {{"--status", "0x2210"}, with([](Options& o) { o.status = 0x2210; })},
      {{"--status=0X0a"}, with([](Options& o) { o.status = 0x000A; })},
      {{"--status", "65535"}, with([](Options& o) { o.status = 0xFFFF; })},
      {{"--status", "1", "--status", "2"}, with([](Options& o) { o.status = 2; })},
      {{"--drop", "0.25", "--garble", "1", "--seed", "4294967295"},
       with([](Options& o) { o.drop = 0.25, o.garble = 1.0, o.seed = 4294967295U; })},
      {{"--outage", "2:3"}, with([](Options& o) { o.outageFirst = 2, o.outageLast = 3; })},
      {{"--outage=5:5"}, with([](Options& o) { o.outageFirst = 5, o.outageLast = 5; })},
      {{"--delay", "250", "--split", "0", "--pace", "--silent"},
       with([](Options& o) { o.delay = 250ms, o.split = 0ms, o.pace = true, o.silent = true; })},
      {{"--device", "/dev/ttyUSB0", "--present", "2"},
       with([](Options& o) { o.device = "/dev/ttyUSB0", o.status = 2; })},
      {{"--socket=/tmp/line.sock", "--pace"},
       with([](Options& o) { o.socket = "/tmp/line.sock", o.pace = true; })},
      {{"--timestamps", "--com", "4"}, with([](Options& o) { o.timestamps = true, o.com = 4; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = parseOptions(c.args);
    // Fatal, since the parsed options mean something only when the parse succeeded; the parser's
    // message explains the failure.
    ASSERT_EQ(r.action, ParseResult::Action::Run) << r.error;
    expectSameOptions(c.want, r.options);
  }
}

TEST(DezSimOptions, RejectsBadOptionsNamingTheCulprit) {
  // Covers unknown names, missing or unwanted values, trailing characters, signs, empty list
  // items, reversed ranges, values beyond a limit and options that exclude each other. In a clash
  // such as --socket with --com, the error has to name the first argument, so the order within a
  // row matters.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"com"},
      {"--com"},
      {"--com", "0"},
      {"--com", "9"},
      {"--com", "2x"},
      {"--com", "+2"},
      {"--force=yes"},
      {"--present", "0"},
      {"--present", "15"},
      {"--present", "3-1"},
      {"--present", ""},
      {"--present", "1,,2"},
      {"--present", "1,"},
      {"--status", "0x10000"},
      {"--status", "-1"},
      {"--status", "0x"},
      {"--status", "12a"},
      {"--drop", "1.5"},
      {"--drop", "-0.1"},
      {"--drop", "nan"},
      {"--garble", "x"},
      {"--delay", "60001"},
      {"--split", "-5"},
      {"--outage", "0:3"},
      {"--outage", "3:2"},
      {"--outage", "3"},
      {"--outage", "2:"},
      {"--seed", "4294967296"},
      {"--present", "1", "--status", "1"},
      {"--device", "/dev/ttyUSB0", "--com", "3"},
      {"--device", "/dev/ttyUSB0", "--force"},
      {"--device", ""},
      {"--socket", "/tmp/line.sock", "--com", "3"},
      {"--socket", "/tmp/line.sock", "--force"},
      {"--socket", "/tmp/line.sock", "--device", "/dev/ttyUSB0"},
      {"--socket", ""},
      {"--timestamps=1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseResult r = parseOptions(args);
    EXPECT_EQ(r.action, ParseResult::Action::Fail);
    // For "--timestamps=1" this gives "--timestamps"; with no equals sign find returns npos and
    // the argument stays whole.
    const std::string name = args.front().substr(0, args.front().find('='));
    EXPECT_NE(r.error.find(name), std::string::npos) << r.error;
  }
}

TEST(DezSimOptions, HelpAndVersionWinOverTheRest) {
  EXPECT_EQ(parseOptions({"--help"}).action, ParseResult::Action::Help);
  // The 7 is no valid drop, but help was asked for, so the bad value is not reported.
  EXPECT_EQ(parseOptions({"--com", "3", "--help", "--drop", "7"}).action,
            ParseResult::Action::Help);
  EXPECT_EQ(parseOptions({"--version"}).action, ParseResult::Action::Version);
  EXPECT_EQ(parseOptions({"--com", "3", "--version", "--drop", "7"}).action,
            ParseResult::Action::Version);
  // When both are given, the earlier one decides.
  EXPECT_EQ(parseOptions({"--version", "--help"}).action, ParseResult::Action::Version);
  // A flag given a value is refused, even one that otherwise ends the parse early.
  EXPECT_EQ(parseOptions({"--version=1"}).action, ParseResult::Action::Fail);
}

TEST(DezSimText, ControllerList) {
  // Bits 0, 2 and 4 give controllers 1, 3 and 5, in rising order; bit 13 below gives 14, the
  // highest there is.
  EXPECT_EQ(controllerList(0x0015), "1, 3, 5");
  EXPECT_EQ(controllerList(0x2000), "14");
  EXPECT_EQ(controllerList(0xC000), "none");  // bits 14 and 15 are no controllers
}

// ---- The received stream ------------------------------------------------------------------

struct Seen {
  SegmentKind kind;
  Bytes bytes;
  // Member-wise equality, so that comparing two vectors of Seen also checks the order and number
  // of segments.
  bool operator==(const Seen&) const = default;
};

// Picked up by GoogleTest through argument-dependent lookup, which works only in the namespace of
// Seen. It makes a failed comparison readable.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << kindName(s.kind) << " [" << hexText(s.bytes) << "]";
}

std::vector<Seen> collect(StreamClassifier& c, const std::vector<Bytes>& reads) {
  std::vector<Seen> seen;
  for (const Bytes& read : reads) {
    // The bytes can be moved out because the returned segments are not used again. Nothing is
    // flushed here: what the classifier holds at the end stays out of the result.
    for (Segment& s : c.feed(read)) seen.push_back({s.kind, std::move(s.bytes)});
  }
  return seen;
}

TEST(DezSimClassifier, FindsThePollHoweverTheReadsCutIt) {
  const Bytes stream = cat({{0xAA}, kPoll, {0x55}});
  for (std::size_t a = 1; a < stream.size(); ++a) {
    // Tries each pair of cuts, including a equal to b, which leaves the middle read empty. A poll
    // must be found whether it comes whole or in two or three parts.
    for (std::size_t b = a; b < stream.size(); ++b) {
      SCOPED_TRACE("cuts at " + std::to_string(a) + " and " + std::to_string(b));
      StreamClassifier c;
      const std::vector<Seen> seen = collect(c, {Bytes(stream.begin(), stream.begin() + a),
                                                 Bytes(stream.begin() + a, stream.begin() + b),
                                                 Bytes(stream.begin() + b, stream.end())});
      const std::vector<Seen> want = {
          {SegmentKind::Other, {0xAA}}, {SegmentKind::Poll, kPoll}, {SegmentKind::Other, {0x55}}};
      EXPECT_EQ(seen, want);
      // The closing 0x55 cannot begin a known block, so nothing may be left waiting.
      EXPECT_FALSE(c.holding());
    }
  }
}

TEST(DezSimClassifier, TellsTheKnownBlocksFromOtherBytes) {
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<Seen> want;
  };
  Bytes probeWithTypo = kProbe;
  // Breaks the text after 20 matching bytes, so a long held beginning has to be released without
  // being split from the bytes after it.
  probeWithTypo[20] = 0x21;
  // The first and sixth case need a restart inside bytes already taken: after 10 10 the first byte
  // is given up while the second still opens a poll, and one plus too many must not hide the
  // escape block. Bytes that fit no block come out as one Other segment, not one for each byte.
  const std::vector<Case> cases = {
      {"poll after a stray DLE",
       cat({{0x10}, kPoll}),
       {{SegmentKind::Other, {0x10}}, {SegmentKind::Poll, kPoll}}},
      {"poll with a wrong sum",
       {0x10, 0x02, 0x04, 0x10, 0x03, 0x28},
       {{SegmentKind::Other, {0x10, 0x02, 0x04, 0x10, 0x03, 0x28}}}},
      {"two polls back to back",
       cat({kPoll, kPoll}),
       {{SegmentKind::Poll, kPoll}, {SegmentKind::Poll, kPoll}}},
      {"reply frame is no poll",
       {0x10, 0x02, 0x04, 0x05, 0x00, 0x10, 0x03},
       {{SegmentKind::Other, {0x10, 0x02, 0x04, 0x05, 0x00, 0x10, 0x03}}}},
      {"escape block", kEscape, {{SegmentKind::EscapeBlock, kEscape}}},
      {"escape block after an extra plus",
       cat({{0x2B}, kEscape}),
       {{SegmentKind::Other, {0x2B}}, {SegmentKind::EscapeBlock, kEscape}}},
      {"probe text then poll",
       cat({kProbe, kPoll}),
       {{SegmentKind::ProbeText, kProbe}, {SegmentKind::Poll, kPoll}}},
      {"probe text with a typo", probeWithTypo, {{SegmentKind::Other, probeWithTypo}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClassifier classifier;
    EXPECT_EQ(collect(classifier, {c.stream}), c.want);
    // No flush was made, so this shows that each stream was settled by its own last byte.
    EXPECT_FALSE(classifier.holding());
  }
}

TEST(DezSimClassifier, HoldsABeginningUntilFlushed) {
  StreamClassifier c;
  EXPECT_TRUE(c.feed(Bytes{0x10, 0x02, 0x04}).empty());
  EXPECT_TRUE(c.holding());
  // Ends the wait for the rest of a block. The three bytes are handed out as Other, after which
  // nothing is held and another flush is empty.
  const std::vector<Segment> flushed = c.flush();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].kind, SegmentKind::Other);
  EXPECT_EQ(flushed[0].bytes, (Bytes{0x10, 0x02, 0x04}));
  EXPECT_FALSE(c.holding());
  EXPECT_TRUE(c.flush().empty());

  // Half a probe text waits for the rest.
  EXPECT_TRUE(c.feed(Bytes(kProbe.begin(), kProbe.begin() + 20)).empty());
  // The segment must contain all the bytes of the text, those of the earlier read included.
  const std::vector<Seen> rest = collect(c, {Bytes(kProbe.begin() + 20, kProbe.end())});
  EXPECT_EQ(rest, (std::vector<Seen>{{SegmentKind::ProbeText, kProbe}}));
}

TEST(DezSimClassifier, RandomStreamsLoseNoByteAndFindEveryPoll) {
  // Seeded with a constant and used through remainders only, so a failing round comes back the
  // same on the next run.
  std::mt19937 rng(20240);
  for (int round = 0; round < 200; ++round) {
    Bytes stream;
    int polls = 0;
    while (stream.size() < 300) {
      // About one step in eight adds a whole poll, the others a single byte. The stream may
      // therefore end somewhat past 300 bytes, but never inside a poll.
      if (rng() % 8 == 0) {
        stream.insert(stream.end(), kPoll.begin(), kPoll.end());
        ++polls;
      } else {
        const auto b = static_cast<std::uint8_t>(rng() % 256);
        // DLE is part of each poll, so without it the random bytes cannot make up an extra poll
        // that the count would miss.
        stream.push_back(b == 0x10 ? 0x11 : b);  // no DLE outside the polls
      }
    }
    StreamClassifier c;
    Bytes back;
    int found = 0;
    // Puts the segments back together in the order they arrive and counts the polls; an empty
    // segment would be an error even though it loses no byte.
    auto take = [&](std::vector<Segment> segments) {
      for (const Segment& s : segments) {
        if (s.kind == SegmentKind::Poll) {
          ++found;
          EXPECT_EQ(s.bytes, kPoll);
        }
        EXPECT_FALSE(s.bytes.empty());
        back.insert(back.end(), s.bytes.begin(), s.bytes.end());
      }
    };
    for (std::size_t at = 0; at < stream.size();) {
      // Between 1 and 9 bytes, limited to the remainder, so that most polls arrive cut at changing
      // places.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 9, stream.size() - at);
      take(c.feed(std::span(stream).subspan(at, n)));
      at += n;
    }
    // Has to come before the comparison, or a beginning still held at the end would look like lost
    // bytes.
    take(c.flush());
    // Equality with the input rules out lost, doubled and reordered bytes together.
    ASSERT_EQ(back, stream) << "round " << round;
    ASSERT_EQ(found, polls) << "round " << round;
  }
}

// ---- Answers --------------------------------------------------------------------------------

std::string pattern(Responder& r, int polls) {
  std::string answered;
  for (int i = 1; i <= polls; ++i) {
    const Answer a = r.onPoll();
    // The responder numbers the polls from 1 and counts those it skips, so this helper works only
    // on one that has not been polled yet.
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
  // An outage includes both its ends: 2:3 turns five polls into "ynnyy". One that reaches past the
  // run, 5:9, affects only the fifth poll here. The extremes of --drop are certainties: 1 skips
  // each poll and 0 none.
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
    // The seed is passed apart from the options; any value would do, as no case here depends on
    // chance.
    Responder r(parsed.options, 1);
    std::string got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Answer a = r.onPoll();
      got += a.answered() ? 'y' : 'n';
      if (a.answered()) {
        // With the default status and no garbling the reply is exactly the encoded frame for 0; a
        // skipped poll is checked for its reason instead.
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
  // Same options for all three, so only the seed can make the third run differ.
  Responder a(o, 42), b(o, 42), other(o, 43);
  const std::string runA = pattern(a, 200);
  EXPECT_EQ(runA, pattern(b, 200));
  EXPECT_NE(runA, pattern(other, 200));
  const auto answered = std::count(runA.begin(), runA.end(), 'y');
  // Around 100 answers are expected with a deviation of about 7 (the root of 200 * 0.5 * 0.5), so
  // both bounds lie more than five deviations away.
  EXPECT_GT(answered, 60);
  EXPECT_LT(answered, 140);
}

TEST(DezSimResponder, GarbleChangesExactlyOneByte) {
  // The second status makes the frame longer through its doubled DLE bytes, so the garbled
  // position is not tied to one frame length.
  for (const std::uint16_t status : {0x0005, 0x1010, 0xFFFF}) {
    Options o;
    o.status = status;
    o.garble = 1.0;
    Responder r(o, 7);
    const Bytes clean = encodeReply(status);
    for (int i = 0; i < 50; ++i) {
      const Answer a = r.onPoll();
      ASSERT_EQ(a.reply.size(), clean.size());
      // Guards the cast below: a negative position would become a huge index into the frame.
      ASSERT_GE(a.garbledAt, 0);
      const auto at = static_cast<std::size_t>(a.garbledAt);
      EXPECT_EQ(a.garbledFrom, clean[at]);
      int differing = 0;
      // Each comparison adds 0 or 1, giving the number of bytes that differ. Together with the
      // check at the reported position this shows that the one change is where the answer says it
      // is.
      for (std::size_t k = 0; k < clean.size(); ++k) differing += a.reply[k] != clean[k];
      EXPECT_EQ(differing, 1);
      EXPECT_NE(a.reply[at], clean[at]);
    }
  }
}

// ---- Timing of the pieces -------------------------------------------------------------------

TEST(DezSimDelivery, CutsAndTimesTheReply) {
  using us = std::chrono::microseconds;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::size_t> sizes;
    // The wait before each piece, counted from the piece before it; the first one carries the
    // --delay.
    std::vector<us> after;
  };
  // The seven bytes are cut at 7 / 2 = 3, giving 3 and 4. With --pace each byte is its own piece,
  // so the last leaves after 6 * 2.5 = 15 ms. With --split as well, the 40 ms replace the step
  // before the fourth byte instead of adding to it: 5 * 2.5 + 40 = 52.5 ms in all.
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
    // However the reply is cut, the pieces joined in order must give the same frame.
    EXPECT_EQ(joined, reply);
  }
  // A doubled DLE makes the frame longer; the cut stays in the middle.
  Options split;
  split.split = 10ms;
  // Both status bytes are 0x10 and each is sent twice, so the frame has 7 + 2 = 9 bytes and the
  // cut falls at 9 / 2 = 4.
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
    // An empty value means that no piece sets a limit to the sleep, which is different from zero,
    // a sleep that ends at once.
    std::optional<ns> sleep;
  };
  // An overdue piece gives zero, not a negative time, and a far one is capped, so 2 min becomes 60
  // s. After a hang-up the sleep is at most 50 ms even with nothing due, and the shorter of nap
  // and piece wins: 2.5 ms stays, 80 ms becomes 50 ms.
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
  // A made-up time well after the clock's epoch, so the results do not depend on when or how fast
  // the test runs.
  const SteadyClock::time_point now = SteadyClock::time_point{} + 1000s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<SteadyClock::time_point> wake;
    // With no wakeIn the wake time stays empty, which is how the loop says that nothing is due.
    if (c.wakeIn) wake = now + *c.wakeIn;
    EXPECT_EQ(loopSleep(now, wake, c.hungUp), c.sleep);
  }
}

}  // namespace
}  // namespace brovik::sim
