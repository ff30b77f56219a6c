// Fuzz target: dez-sim's reader of the received byte stream, over any stream cut into
// reads at any points.
//
// Input layout: byte 0 is a count c (0..31 used); the next c bytes are the lengths of the
// first reads (each 0..47); every byte after them is the stream, whose rest after those
// reads comes as one more read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "link/state/frames.h"
#include "stream_classifier.h"

namespace {

using brovik::sim::Segment;
using brovik::sim::SegmentKind;
using brovik::sim::StreamClassifier;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxCuts = 32;
constexpr std::size_t kMaxRead = 48;

struct Block {
  SegmentKind kind;
  std::span<const std::uint8_t> bytes;
};

const Block kBlocks[] = {
    {SegmentKind::Poll, brovik::pollRequest},
    {SegmentKind::EscapeBlock, brovik::sim::escapeBurst},
    {SegmentKind::ProbeText, brovik::sim::probeText},
};

bool isProperPrefixOfBlock(std::span<const std::uint8_t> bytes) {
  return std::any_of(std::begin(kBlocks), std::end(kBlocks), [bytes](const Block& b) {
    return bytes.size() < b.bytes.size() && std::equal(bytes.begin(), bytes.end(), b.bytes.begin());
  });
}

bool containsBlock(const Bytes& run) {
  return std::any_of(std::begin(kBlocks), std::end(kBlocks), [&run](const Block& b) {
    return std::search(run.begin(), run.end(), b.bytes.begin(), b.bytes.end()) != run.end();
  });
}

// Feeds the stream in reads of the given lengths (the rest in one more read), then
// flushes. Checks that what comes out is the stream in order, and after every read that
// the bytes held back are the beginning of a known block.
std::vector<Segment> classify(std::span<const std::uint8_t> stream,
                              const std::vector<std::size_t>& reads) {
  StreamClassifier classifier;
  std::vector<Segment> out;
  std::size_t emitted = 0;  // the stream's bytes given out so far
  std::size_t fed = 0;
  auto take = [&](std::vector<Segment> segments) {
    for (Segment& s : segments) {
      FUZZ_CHECK(!s.bytes.empty());
      FUZZ_CHECK(s.bytes.size() <= fed - emitted);
      FUZZ_CHECK(std::equal(s.bytes.begin(), s.bytes.end(), stream.begin() + emitted));
      emitted += s.bytes.size();
      out.push_back(std::move(s));
    }
  };
  auto feed = [&](std::size_t length) {
    const auto piece = stream.subspan(fed, length);
    fed += length;
    take(classifier.feed(piece));
    const auto held = stream.subspan(emitted, fed - emitted);
    FUZZ_CHECK(classifier.holding() == !held.empty());
    FUZZ_CHECK(held.empty() || isProperPrefixOfBlock(held));
  };
  for (const std::size_t length : reads) feed(std::min(length, stream.size() - fed));
  feed(stream.size() - fed);
  take(classifier.flush());
  FUZZ_CHECK(!classifier.holding());
  FUZZ_CHECK(emitted == stream.size());
  return out;
}

// Adjacent runs of other bytes joined: where a read ends is no boundary of its own.
std::vector<Segment> joined(const std::vector<Segment>& segments) {
  std::vector<Segment> out;
  for (const Segment& s : segments) {
    if (s.kind == SegmentKind::Other && !out.empty() && out.back().kind == SegmentKind::Other) {
      out.back().bytes.insert(out.back().bytes.end(), s.bytes.begin(), s.bytes.end());
    } else {
      out.push_back(s);
    }
  }
  return out;
}

bool sameSegments(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Segment& x, const Segment& y) {
    return x.kind == y.kind && x.bytes == y.bytes;
  });
}

// Each known block is that block's bytes exactly, and no run of other bytes holds one.
void checkClassified(const std::vector<Segment>& segments) {
  for (const Segment& s : segments) {
    if (s.kind == SegmentKind::Other) {
      FUZZ_CHECK(!containsBlock(s.bytes));
      continue;
    }
    const auto block = std::find_if(std::begin(kBlocks), std::end(kBlocks),
                                    [&s](const Block& b) { return b.kind == s.kind; });
    FUZZ_CHECK(block != std::end(kBlocks));
    FUZZ_CHECK(
        std::equal(s.bytes.begin(), s.bytes.end(), block->bytes.begin(), block->bytes.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::vector<std::size_t> reads;
  if (!input.empty()) {
    const std::size_t cuts = std::min<std::size_t>(input[0] % kMaxCuts, input.size() - 1);
    for (std::size_t i = 1; i <= cuts; ++i) reads.push_back(input[i] % kMaxRead);
    input = input.subspan(1 + cuts);
  }

  const std::vector<Segment> whole = joined(classify(input, {}));
  checkClassified(whole);
  FUZZ_CHECK(sameSegments(joined(classify(input, reads)), whole));
  const std::vector<std::size_t> byteByByte(input.size(), 1);
  FUZZ_CHECK(sameSegments(joined(classify(input, byteByByte)), whole));
  return 0;
}
