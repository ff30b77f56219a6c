// The received byte stream cut into polls, escape blocks, probe texts and other bytes,
// however the reads cut it.

#include "stream_classifier.h"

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

// Vector copies of the link's own frames, so that the tests can join them and compare them with a
// segment's bytes.
const Bytes kPoll(pollRequest.begin(), pollRequest.end());
const Bytes kEscape(escapeBurst.begin(), escapeBurst.end());
const Bytes kProbe(probeText.begin(), probeText.end());

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Seen {
  SegmentKind kind;
  Bytes bytes;
  // Lets whole vectors of Seen be compared, which checks kind, bytes, order and number of segments
  // at once.
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen;
// a failure then prints kinds and hex.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << kindName(s.kind) << " [" << hexText(s.bytes) << "]";
}

// Feeds the reads in order and never flushes, so bytes the classifier still holds are absent from
// the result. Callers that expect a complete result check holding() as well.
std::vector<Seen> collect(StreamClassifier& c, const std::vector<Bytes>& reads) {
  std::vector<Seen> seen;
  for (const Bytes& read : reads) {
    for (Segment& s : c.feed(read)) seen.push_back({s.kind, std::move(s.bytes)});
  }
  return seen;
}

TEST(DezSimClassifier, FindsThePollHoweverTheReadsCutIt) {
  const Bytes stream = cat({{0xAA}, kPoll, {0x55}});
  for (std::size_t a = 1; a < stream.size(); ++a) {
    // Starting b at a makes the middle read empty when both cuts fall together, so an empty read
    // must change nothing.
    for (std::size_t b = a; b < stream.size(); ++b) {
      SCOPED_TRACE("cuts at " + std::to_string(a) + " and " + std::to_string(b));
      StreamClassifier c;
      const std::vector<Seen> seen = collect(c, {Bytes(stream.begin(), stream.begin() + a),
                                                 Bytes(stream.begin() + a, stream.begin() + b),
                                                 Bytes(stream.begin() + b, stream.end())});
      const std::vector<Seen> want = {
          {SegmentKind::Other, {0xAA}}, {SegmentKind::Poll, kPoll}, {SegmentKind::Other, {0x55}}};
      EXPECT_EQ(seen, want);
      // The last byte begins no known block, so it has to come out at once, without a flush.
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
  // One wrong byte in the middle: the part that matched so far must come back joined with the
  // rest, as a single Other segment.
  Bytes probeWithTypo = kProbe;
  probeWithTypo[20] = 0x21;
  // After a failed match a block may still begin at a later byte: in 10 10 02 04 only the first 10
  // is given up, and the second opens the poll. The same goes for the extra plus. The reply frame
  // shares its first three bytes with a held beginning and parts from it at 05.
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
    EXPECT_FALSE(classifier.holding());
  }
}

TEST(DezSimClassifier, HoldsABeginningUntilFlushed) {
  StreamClassifier c;
  EXPECT_TRUE(c.feed(Bytes{0x10, 0x02, 0x04}).empty());
  EXPECT_TRUE(c.holding());
  // Flushing gives up the wait: the held bytes come out as Other, and a second flush finds
  // nothing. The classifier can be fed again afterwards, as the probe text below shows.
  const std::vector<Segment> flushed = c.flush();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].kind, SegmentKind::Other);
  EXPECT_EQ(flushed[0].bytes, (Bytes{0x10, 0x02, 0x04}));
  EXPECT_FALSE(c.holding());
  EXPECT_TRUE(c.flush().empty());

  // Half a probe text waits for the rest.
  EXPECT_TRUE(c.feed(Bytes(kProbe.begin(), kProbe.begin() + 20)).empty());
  const std::vector<Seen> rest = collect(c, {Bytes(kProbe.begin() + 20, kProbe.end())});
  EXPECT_EQ(rest, (std::vector<Seen>{{SegmentKind::ProbeText, kProbe}}));
}

TEST(DezSimClassifier, RandomStreamsLoseNoByteAndFindEveryPoll) {
  // A fixed seed and plain remainders instead of library distributions give the same streams with
  // every standard library.
  std::mt19937 rng(20240);
  for (int round = 0; round < 200; ++round) {
    Bytes stream;
    int polls = 0;
    while (stream.size() < 300) {
      if (rng() % 8 == 0) {
        stream.insert(stream.end(), kPoll.begin(), kPoll.end());
        ++polls;
      } else {
        const auto b = static_cast<std::uint8_t>(rng() % 256);
        // A poll contains DLE, so random bytes without it cannot form one by chance, and the count
        // of inserted polls stays exact.
        stream.push_back(b == 0x10 ? 0x11 : b);  // no DLE outside the polls
      }
    }
    StreamClassifier c;
    Bytes back;
    int found = 0;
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
      // Reads of 1 to 9 bytes, cut to what is left; at least one byte each time, so the loop ends.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 9, stream.size() - at);
      take(c.feed(std::span(stream).subspan(at, n)));
      at += n;
    }
    // The stream may end in a beginning that is still held, so the comparison has to wait for the
    // flush.
    take(c.flush());
    ASSERT_EQ(back, stream) << "round " << round;
    ASSERT_EQ(found, polls) << "round " << round;
  }
}

}  // namespace
}  // namespace brovik::sim
