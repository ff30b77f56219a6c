/*
 * Checks the scanner that finds reply frames in the reply buffer, together with the encoder that
 * builds such frames and the text helpers that print them. A table of buffers drives two tests:
 * one compares the decoded state with the row, the other fills the bytes beyond the scanner's
 * reach with noise and expects no difference. Other tests feed the scanner random buffers and send
 * encoded words back through it. The states start from recognisable values, so that a field
 * written by mistake stands out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iomanip>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "link/state/frame_text.h"
#include "link/state/frames.h"

namespace brovik {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Moves a frame along the buffer: with 10 zeros its first byte is at index 10, the last start the
// scanner accepts, and with 11 it is one too far.
std::vector<std::uint8_t> zerosThen(int zeros, std::vector<std::uint8_t> tail) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(zeros), 0);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A state whose decoded fields are easy to tell from anything the scanner writes.
LinkState stateWithSentinels() {
  // The silent-poll count starts above 0 because a found frame resets it to 0; starting at 0 would
  // hide a missing reset.
  LinkState s;
  s.silentPolls = 7;
  s.rxBlink = 0;
  s.statusWord = 0xABCD;
  // Odd slots start at 1 and even slots at 0, so a decode has to both set and clear slots to match
  // a row, and a scan without a frame must leave the pattern alone.
  for (std::size_t i = 0; i < kStationSlots; ++i) s.stationOnline[i] = static_cast<int>(i % 2);
  s.stationOnline[0] = 1;  // slots 0 and 15 are never written by the scanner
  s.stationOnline[15] = 1;
  return s;
}

struct ScanCase {
  std::string name;
  std::vector<std::uint8_t> buffer;  // from byte 0; the rest is 0
  bool found;
  // Low data byte first on the wire: 05 00 gives 0x0005. Bit n lights slot n + 1, so 0x0005, with
  // bits 0 and 2, lights slots 1 and 3.
  std::uint32_t statusWord;   // when found
  std::vector<int> slotsSet;  // slots 1..14 that end as 1, when found
  // One flip for each frame accepted in the buffer, not one for each scan.
  int rxFlips;
};

const std::vector<ScanCase>& scanCases() {
  // A data byte 0x10 may come doubled, and a lone 0x10 before the high byte is skipped: 05 10 07
  // gives 0x0705. In SingleHighDleRejected the bytes 05 10 10 03 therefore use up the trailer's
  // 0x10 as the high byte, and the 03 left over is no trailer. In RequestThenReply the request
  // reads as low 10 and high 03, but 29 follows where the trailer should begin, so the scan goes
  // on to the reply at index 6.
  static const std::vector<ScanCase> cases = {
      {"Plain", bytes({0x10, 0x02, 0x04, 0x05, 0x00, 0x10, 0x03}), true, 0x0005, {1, 3}, 1},
      {"DoubledLowDle",
       bytes({0x10, 0x02, 0x04, 0x10, 0x10, 0x22, 0x10, 0x03}),
       true,
       0x2210,
       {5, 10, 14},
       1},
      {"SingleLowDle",
       bytes({0x10, 0x02, 0x04, 0x10, 0x22, 0x10, 0x03}),
       true,
       0x2210,
       {5, 10, 14},
       1},
      {"DoubledHighDle",
       bytes({0x10, 0x02, 0x04, 0x01, 0x10, 0x10, 0x10, 0x03}),
       true,
       0x1001,
       {1, 13},
       1},
      {"BothDoubled",
       bytes({0x10, 0x02, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03}),
       true,
       0x1010,
       {5, 13},
       1},
      {"LoneDleBeforeHighSkipped",
       bytes({0x10, 0x02, 0x04, 0x05, 0x10, 0x07, 0x10, 0x03}),
       true,
       0x0705,
       {1, 3, 9, 10, 11},
       1},
      {"TripleDleThenHigh",
       bytes({0x10, 0x02, 0x04, 0x10, 0x10, 0x10, 0x05, 0x10, 0x03}),
       true,
       0x0510,
       {5, 9, 11},
       1},
      {"SingleHighDleRejected", bytes({0x10, 0x02, 0x04, 0x05, 0x10, 0x10, 0x03}), false, 0, {}, 0},
      {"RequestThenReply",
       bytes({0x10, 0x02, 0x04, 0x10, 0x03, 0x29, 0x10, 0x02, 0x04, 0xFF, 0x3F, 0x10, 0x03}),
       true,
       0x3FFF,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       1},
      {"TwoFramesLaterWins",
       bytes({0x10, 0x02, 0x04, 0x01, 0x00, 0x10, 0x03, 0x10, 0x02, 0x04, 0x02, 0x00, 0x10, 0x03}),
       true,
       0x0002,
       {2},
       2},
      {"Bits14And15NotDecoded",
       bytes({0x10, 0x02, 0x04, 0x00, 0xC0, 0x10, 0x03}),
       true,
       0xC000,
       {},
       1},
      {"TrailingByteIgnored",
       bytes({0x10, 0x02, 0x04, 0xFF, 0xFF, 0x10, 0x03, 0x55}),
       true,
       0xFFFF,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       1},
      {"WrongTrailer", bytes({0x10, 0x02, 0x04, 0x05, 0x00, 0x10, 0x04}), false, 0, {}, 0},
      {"FrameAtLastStart",
       zerosThen(10, bytes({0x10, 0x02, 0x04, 0xFF, 0x3F, 0x10, 0x03})),
       true,
       0x3FFF,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       1},
      {"FrameBeyondLastStart",
       zerosThen(11, bytes({0x10, 0x02, 0x04, 0xFF, 0x3F, 0x10, 0x03})),
       false,
       0,
       {},
       0},
      // Beyond the table: the request alone, a reply cut short by the read, an empty line.
      {"RequestAlone", bytes({0x10, 0x02, 0x04, 0x10, 0x03, 0x29}), false, 0, {}, 0},
      {"CutShort", bytes({0x10, 0x02, 0x04, 0x05, 0x00, 0x10}), false, 0, {}, 0},
      {"AllZero", {}, false, 0, {}, 0},
  };
  return cases;
}

// A row as the test list shows it: "10 02 04 05 00 10 03 -> 0x0005, slots 1 3, rxBlink
// flips 1".
void PrintTo(const ScanCase& c, std::ostream* os) {
  // Formats into a stream of its own, so the hex and fill settings do not stay behind on the
  // stream gtest passes in.
  std::ostringstream row;
  row << std::hex << std::uppercase << std::setfill('0');
  for (std::size_t i = 0; i < c.buffer.size(); ++i) {
    // The width holds for one output only and is set again for each byte. Without the cast a byte
    // would print as a character.
    row << (i == 0 ? "" : " ") << std::setw(2) << static_cast<unsigned>(c.buffer[i]);
  }
  if (c.buffer.empty()) row << "all 00";
  if (!c.found) {
    row << " -> no frame";
  } else {
    // The status word still prints in hex; the switch to decimal comes before the slots, so slot
    // 10 reads 10 and not A.
    row << " -> 0x" << std::setw(4) << c.statusWord << std::dec << ", slots";
    for (int slot : c.slotsSet) row << ' ' << slot;
    if (c.slotsSet.empty()) row << " none";
    row << ", rxBlink flips " << c.rxFlips;
  }
  *os << row.str();
}

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, DecodesWholeBuffer) {
  const ScanCase& c = GetParam();
  // Guards the copy below: a longer row would write past the reply buffer.
  ASSERT_LE(c.buffer.size(), kReplyBufferSize);
  LinkState s = stateWithSentinels();
  // Taken before the buffer is filled, so it serves for comparing the decoded fields, not the
  // buffer.
  const LinkState before = s;
  std::copy(c.buffer.begin(), c.buffer.end(), s.replyBuffer.begin());

  Nastrojka(s);

  // Only the parity of the flips can be seen: the row with two frames ends with the lamp value it
  // began with.
  EXPECT_EQ(s.rxBlink, c.rxFlips % 2 == 0 ? before.rxBlink : 1 - before.rxBlink);
  EXPECT_EQ(s.stationOnline[0], before.stationOnline[0]);
  EXPECT_EQ(s.stationOnline[15], before.stationOnline[15]);
  if (!c.found) {
    EXPECT_EQ(s.silentPolls, before.silentPolls);
    EXPECT_EQ(s.statusWord, before.statusWord);
    EXPECT_EQ(s.stationOnline, before.stationOnline);
    // Without a frame the old values must stay, so the decoded checks below do not apply.
    return;
  }
  EXPECT_EQ(s.silentPolls, 0);
  EXPECT_EQ(s.statusWord, c.statusWord);
  for (int slot = 1; slot <= 14; ++slot) {
    const bool expectSet =
        std::find(c.slotsSet.begin(), c.slotsSet.end(), slot) != c.slotsSet.end();
    EXPECT_EQ(s.stationOnline[slot], expectSet ? 1 : 0) << "slot " << slot;
  }
}

TEST_P(ScanTable, BytesNineteenAndAfterNeverMatter) {
  const ScanCase& c = GetParam();
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  LinkState reference = stateWithSentinels();
  std::copy(c.buffer.begin(), c.buffer.end(), reference.replyBuffer.begin());
  LinkState expected = reference;
  Nastrojka(expected);
  for (int round = 0; round < 50; ++round) {
    LinkState s = reference;
    // The last start is index 10 and the longest frame, with both data bytes doubled, has 9 bytes,
    // so the scan ends at index 18. The rows have at most 18 bytes, so the noise overwrites none
    // of them.
    for (std::size_t i = 19; i < kReplyBufferSize; ++i) {
      // Noise that is rich in frame bytes, so that a scan past byte 18 would find frames.
      const std::uint8_t pool[] = {0x10, 0x02, 0x04, 0x03, 0xFF, 0x00};
      s.replyBuffer[i] = pool[rng() % sizeof pool];
    }
    Nastrojka(s);
    EXPECT_EQ(s.silentPolls, expected.silentPolls);
    EXPECT_EQ(s.rxBlink, expected.rxBlink);
    EXPECT_EQ(s.statusWord, expected.statusWord);
    EXPECT_EQ(s.stationOnline, expected.stationOnline);
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, ScanTable, ::testing::ValuesIn(scanCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Scanner, TouchesOnlyTheDecodedFields) {
  LinkState s = stateWithSentinels();
  s.replyStreak = 44;
  s.txBlink = 1;
  s.mode = PollMode::Polling;
  const std::vector<std::uint8_t> frame = encodeReply(0x1234);
  std::copy(frame.begin(), frame.end(), s.replyBuffer.begin());
  // A copy, not a reference: the scanner must leave the bytes it read unchanged.
  const auto buffer = s.replyBuffer;
  Nastrojka(s);
  EXPECT_EQ(s.replyStreak, 44);
  EXPECT_EQ(s.txBlink, 1);
  EXPECT_EQ(s.mode, PollMode::Polling);
  EXPECT_EQ(s.replyBuffer, buffer);
}

TEST(Scanner, AnyBufferIsSafe) {
  // Random buffers, rich in frame bytes: the scanner must stay inside the buffer (the
  // sanitizer build checks) and keep every flag 0 or 1.
  std::mt19937 rng(7);
  // 0x10 is listed twice to make it more frequent, since it opens both the header and the trailer.
  const std::uint8_t pool[] = {0x10, 0x10, 0x02, 0x04, 0x03, 0x00, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    LinkState s;
    for (auto& b : s.replyBuffer) b = pool[rng() % sizeof pool];
    Nastrojka(s);
    // ASSERT stops at the first bad buffer instead of reporting up to 20000 of them.
    for (int v : s.stationOnline) ASSERT_TRUE(v == 0 || v == 1);
    // The state starts with slot 15 at 0 and the scanner does not write it, whatever the buffer
    // holds.
    ASSERT_EQ(s.stationOnline[15], 0);
    ASSERT_LE(s.statusWord, 0xFFFFu);
  }
}

TEST(Frames, PollRequestIsStoredWhole) {
  EXPECT_EQ(std::vector<std::uint8_t>(pollRequest.begin(), pollRequest.end()),
            bytes({0x10, 0x02, 0x04, 0x10, 0x03, 0x29}));
  unsigned sum = 0;
  // The last byte is the sum of the five before it, modulo 256: 0x10 + 0x02 + 0x04 + 0x10 + 0x03 =
  // 0x29.
  for (int i = 0; i < 5; ++i) sum += pollRequest[i];
  EXPECT_EQ(sum % 256, pollRequest[5]);
}

TEST(Frames, EncodedRepliesDecodeToTheirStatusWord) {
  struct Case {
    std::uint16_t word;
    std::vector<std::uint8_t> wire;
  };
  const Case cases[] = {
      {0x0005, bytes({0x10, 0x02, 0x04, 0x05, 0x00, 0x10, 0x03})},
      {0x2210, bytes({0x10, 0x02, 0x04, 0x10, 0x10, 0x22, 0x10, 0x03})},
      {0x1001, bytes({0x10, 0x02, 0x04, 0x01, 0x10, 0x10, 0x10, 0x03})},
      {0x1010, bytes({0x10, 0x02, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03})},
  };
  for (const Case& c : cases) {
    // The encoder doubles a data byte of 0x10 and leaves the others single, so frames are 7 to 9
    // bytes long.
    EXPECT_EQ(encodeReply(c.word), c.wire) << std::hex << c.word;
  }
  // The step gives 256 words whose two bytes are equal, 0x0000, 0x0101 up to 0xFFFF, so each byte
  // value is tried in both places, 0x1010 included. The counter is wider than 16 bits because a
  // 16-bit one would wrap to 0 after 0xFFFF and never end the loop.
  for (std::uint32_t w = 0; w <= 0xFFFF; w += 0x0101) {
    LinkState s;
    const auto wire = encodeReply(static_cast<std::uint16_t>(w));
    std::copy(wire.begin(), wire.end(), s.replyBuffer.begin());
    Nastrojka(s);
    EXPECT_EQ(s.silentPolls, 0) << std::hex << w;
    EXPECT_EQ(s.statusWord, w);
  }
}

TEST(FrameText, BytesAndStatusWordsAsPeopleReadThem) {
  EXPECT_EQ(hexText(std::vector<std::uint8_t>{}), "");
  // Spaces stand between bytes only, with none at the end, and each byte keeps its leading zero.
  EXPECT_EQ(hexText(std::vector<std::uint8_t>{0x00, 0xAB, 0x10}), "00 AB 10");
  EXPECT_EQ(hexText(pollRequest), "10 02 04 10 03 29");
  EXPECT_EQ(statusWordText(0x0000), "0x0000");
  // Short values are padded to four digits, so status words line up.
  EXPECT_EQ(statusWordText(0x2A), "0x002A");
  EXPECT_EQ(statusWordText(0xFFFF), "0xFFFF");
}

}  // namespace
}  // namespace brovik
