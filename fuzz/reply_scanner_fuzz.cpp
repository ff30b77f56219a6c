// Fuzz target: the reply scanner over any receive buffer and any link state it may meet.
//
// Input layout (bytes past the end read as 0):
//   0..3    silentPolls (little-endian, any value)
//   4       bit 0 rxBlink, bit 1 txBlink, the rest a start position 0..10 for a whole
//           reply frame
//   5..6    the station flags of slots 1..14 (bit n-1 is slot n)
//   7..8    statusWord
//   9..38   the 30 bytes of replyBuffer, bytes 28 and 29 included (the tick leaves them)
//   39..49  other contents for bytes 19..29
//   50..51  a status word to encode into a whole reply frame

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "input_reader.h"
#include "link/state/frames.h"

namespace {

using brovik::kDle;
using brovik::LinkState;

constexpr std::size_t kLastStart = 10;
constexpr std::size_t kFirstUnread = 19;
constexpr std::size_t kLastSlot = 15;
constexpr std::size_t kLastDecodedSlot = 14;

struct Found {
  int frames = 0;
  std::uint32_t lastWord = 0;
};

// The reply frames at start positions 0..10, by the frame rule stated whole: header
// DLE STX 04; k extra bytes before the high byte and the trailer, 0 when byte s+4 is not
// DLE, 2 when bytes s+3, s+4 and s+5 all are, 1 otherwise; the trailer DLE ETX at s+5+k.
Found findFrames(const std::array<std::uint8_t, brovik::kReplyBufferSize>& b) {
  Found found;
  for (std::size_t s = 0; s <= kLastStart; ++s) {
    if (b[s] != kDle || b[s + 1] != brovik::kStx || b[s + 2] != brovik::kFrameHeader) continue;
    std::size_t k = 1;
    if (b[s + 4] != kDle) {
      k = 0;
    } else if (b[s + 3] == kDle && b[s + 5] == kDle) {
      k = 2;
    }
    if (b[s + 5 + k] != kDle || b[s + 6 + k] != brovik::kEtx) continue;
    ++found.frames;
    found.lastWord = b[s + 4 + k] * 256U + b[s + 3];
  }
  return found;
}

bool sameDecoded(const LinkState& a, const LinkState& b) {
  return a.silentPolls == b.silentPolls && a.rxBlink == b.rxBlink && a.statusWord == b.statusWord &&
         a.stationOnline == b.stationOnline;
}

bool sameRest(const LinkState& a, const LinkState& b) {
  return a.mode == b.mode && a.replyStreak == b.replyStreak && a.txBlink == b.txBlink &&
         a.portName == b.portName && a.openPortNumber == b.openPortNumber &&
         a.portHandle == b.portHandle && a.bytesMoved == b.bytesMoved &&
         a.lastError == b.lastError && a.errorBoxCount == b.errorBoxCount &&
         a.messageText == b.messageText && a.systemErrorText == b.systemErrorText &&
         a.replyBuffer == b.replyBuffer && a.stationOnline[0] == b.stationOnline[0] &&
         a.stationOnline[kLastSlot] == b.stationOnline[kLastSlot];
}

// What one scan from `before` must leave in `after`.
void checkScan(const LinkState& before, const LinkState& after) {
  FUZZ_CHECK(sameRest(before, after));
  FUZZ_CHECK(after.statusWord <= 0xFFFF);
  FUZZ_CHECK(after.rxBlink == 0 || after.rxBlink == 1);
  FUZZ_CHECK(after.stationOnline[0] == 0 && after.stationOnline[kLastSlot] == 0);
  for (std::size_t n = 1; n <= kLastDecodedSlot; ++n) {
    FUZZ_CHECK(after.stationOnline[n] == 0 || after.stationOnline[n] == 1);
  }
  FUZZ_CHECK(after.silentPolls == before.silentPolls || after.silentPolls == 0);

  const Found found = findFrames(before.replyBuffer);
  if (found.frames == 0) {
    FUZZ_CHECK(sameDecoded(before, after));
    return;
  }
  FUZZ_CHECK(after.silentPolls == 0);
  FUZZ_CHECK(after.rxBlink == (before.rxBlink ^ (found.frames & 1)));
  FUZZ_CHECK(after.statusWord == found.lastWord);
  for (std::size_t n = 1; n <= kLastDecodedSlot; ++n) {
    FUZZ_CHECK(after.stationOnline[n] == static_cast<int>((after.statusWord >> (n - 1)) & 1U));
  }
}

LinkState scanned(LinkState state) {
  brovik::Nastrojka(state);
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brovik::fuzz::InputReader in(data, size);
  LinkState before;
  before.silentPolls = static_cast<std::int32_t>(in.dword());
  const std::uint8_t bits = in.byte();
  before.rxBlink = bits & 1;
  before.txBlink = (bits >> 1) & 1;
  const std::size_t framePos = (bits >> 2) % (kLastStart + 1);
  const std::uint16_t stations = in.word();
  for (std::size_t n = 1; n <= kLastDecodedSlot; ++n) {
    before.stationOnline[n] = (stations >> (n - 1)) & 1;
  }
  before.statusWord = in.word();
  for (std::uint8_t& b : before.replyBuffer) b = in.byte();

  const LinkState after = scanned(before);
  checkScan(before, after);

  // The same buffer from the same state decodes the same.
  FUZZ_CHECK(sameDecoded(scanned(before), after));

  // Bytes 19..29 are never read.
  LinkState otherTail = before;
  for (std::size_t i = kFirstUnread; i < brovik::kReplyBufferSize; ++i) {
    otherTail.replyBuffer[i] = in.byte();
  }
  FUZZ_CHECK(sameDecoded(scanned(otherTail), after));

  // A whole reply frame at any start position 0..10, behind any bytes and followed by the
  // zeroes of an unfilled buffer, is found with its status word.
  const std::uint16_t word = in.word();
  const std::vector<std::uint8_t> frame = brovik::encodeReply(word);
  LinkState framed = before;
  std::fill(framed.replyBuffer.begin() + static_cast<std::ptrdiff_t>(framePos),
            framed.replyBuffer.end(), 0);
  std::copy(frame.begin(), frame.end(),
            framed.replyBuffer.begin() + static_cast<std::ptrdiff_t>(framePos));
  const LinkState framedAfter = scanned(framed);
  checkScan(framed, framedAfter);
  FUZZ_CHECK(framedAfter.silentPolls == 0);
  FUZZ_CHECK(framedAfter.statusWord == word);
  return 0;
}
