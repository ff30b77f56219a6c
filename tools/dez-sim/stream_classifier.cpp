#include "stream_classifier.h"

#include <algorithm>

#include "link/state/frames.h"

namespace brovik::sim {
namespace {

// The blocks the classifier knows, with what they are and how the trace names them.
struct KnownBlock {
  SegmentKind kind;
  std::span<const std::uint8_t> bytes;
  std::string_view name;
};

constexpr std::array<KnownBlock, 3> kKnownBlocks{{
    {SegmentKind::Poll, pollRequest, "poll"},
    {SegmentKind::EscapeBlock, escapeBurst, "escape block"},
    {SegmentKind::ProbeText, probeText, "probe text"},
}};

}  // namespace

std::string_view kindName(SegmentKind kind) {
  const auto known = std::find_if(kKnownBlocks.begin(), kKnownBlocks.end(),
                                  [kind](const KnownBlock& block) { return block.kind == kind; });
  return known == kKnownBlocks.end() ? "other" : known->name;
}

std::vector<Segment> StreamClassifier::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Segment> out;
  for (const std::uint8_t b : bytes) {
    pending_.push_back(b);
    settle(out);
  }
  emitOther(out);
  return out;
}

std::vector<Segment> StreamClassifier::flush() {
  std::vector<Segment> out;
  other_.insert(other_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  emitOther(out);
  return out;
}

// Gives up leading held bytes as other bytes until the rest is a known block (sent on)
// or the beginning of one (kept).
void StreamClassifier::settle(std::vector<Segment>& out) {
  while (!pending_.empty()) {
    bool beginning = false;
    for (const KnownBlock& block : kKnownBlocks) {
      if (pending_.size() > block.bytes.size() ||
          !std::equal(pending_.begin(), pending_.end(), block.bytes.begin())) {
        continue;
      }
      if (pending_.size() < block.bytes.size()) {
        beginning = true;
        continue;
      }
      emitOther(out);
      out.push_back({block.kind, std::move(pending_)});
      pending_.clear();
      return;
    }
    if (beginning) return;
    other_.push_back(pending_.front());
    pending_.erase(pending_.begin());
  }
}

void StreamClassifier::emitOther(std::vector<Segment>& out) {
  if (other_.empty()) return;
  out.push_back({SegmentKind::Other, std::move(other_)});
  other_.clear();
}

}  // namespace brovik::sim
