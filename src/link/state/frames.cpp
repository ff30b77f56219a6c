/*
 * Builds and recognises the gateway's reply frames, in which a data byte equal to DLE is doubled.
 * Nastrojka writes what it finds into the link state; scanReply runs the same scan on a scratch
 * state, so the two cannot disagree about a buffer.
 */
#include "link/state/frames.h"

namespace brovik {
namespace {

constexpr int kLastStart = 10;  // the furthest start position examined

}  // namespace

std::vector<std::uint8_t> encodeReply(std::uint16_t statusWord) {
  std::vector<std::uint8_t> frame{kDle, kStx, kFrameHeader};
  for (std::uint8_t b :
       {static_cast<std::uint8_t>(statusWord & 0xFF), static_cast<std::uint8_t>(statusWord >> 8)}) {
    frame.push_back(b);
    if (b == kDle) frame.push_back(kDle);
  }
  frame.push_back(kDle);
  frame.push_back(kEtx);
  return frame;
}

void Nastrojka(LinkState& state) {
  const auto& b = state.replyBuffer;
  for (int s = 0; s <= kLastStart; ++s) {
    if (b[s] != kDle || b[s + 1] != kStx || b[s + 2] != kFrameHeader) continue;

    // The doubling count (stuffOffset), decided in this order.
    int stuffOffset = 0;
    // Status 0x002A gives 0, 0x0010 and 0x1000 give 1, 0x1010 gives 2. The last test catches a
    // doubled high byte after a plain low one.
    if (b[s + 3] == kDle && b[s + 4] == kDle) stuffOffset = 1;
    if (stuffOffset == 1 && b[s + 5] == kDle) stuffOffset = 2;
    if (stuffOffset == 0 && b[s + 4] == kDle) stuffOffset = 1;

    if (b[s + 5 + stuffOffset] != kDle || b[s + 6 + stuffOffset] != kEtx) continue;

    state.silentPolls = 0;
    state.rxBlink = state.rxBlink == 0 ? 1 : 0;
    const std::uint32_t low = b[s + 3];
    const std::uint32_t high = b[s + 4 + stuffOffset];
    state.statusWord = high * 256 + low;
    for (int n = 0; n < kDecodedStations; ++n) {
      state.stationOnline[n + 1] = (state.statusWord >> n) & 1U;
    }
  }
}

bool garbledPoll(std::size_t bytes, std::optional<std::uint16_t> frameStatus) {
  if (!frameStatus) return bytes > 0;
  // 0x002A passes; 0x4000 sets bit 14, beyond the controllers, and counts as garbled.
  return (*frameStatus & ~kControllerBits) != 0;
}

std::optional<std::uint16_t> scanReply(const std::array<std::uint8_t, kReplyBufferSize>& buffer) {
  LinkState scratch;
  scratch.replyBuffer = buffer;
  // Starts at 1 so that 0 afterwards proves a frame was found, even one whose status word is 0.
  scratch.silentPolls = 1;
  Nastrojka(scratch);
  if (scratch.silentPolls != 0) return std::nullopt;
  return static_cast<std::uint16_t>(scratch.statusWord);
}

}  // namespace brovik
