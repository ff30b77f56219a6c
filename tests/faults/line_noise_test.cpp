#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>

#include "fault_window.h"
#include "link/state/frames.h"

namespace brovik::testing {
namespace {

// The line's speed in characters: 4800 baud at 10 bits a character as the far end sends.
constexpr int kLineSpeedBytesPerSecond = 480;
constexpr int kAsFastAsTheLineTakes = 0;

AnsweringPeer::ByteSource randomBytes() {
  auto generator = std::make_shared<std::mt19937>(20240611);
  return [generator] { return static_cast<std::uint8_t>((*generator)() & 0xFF); };
}

AnsweringPeer::ByteSource dleBytes() {
  return [] { return kDle; };
}

// The start of a reply frame, then bytes without end, none of them DLE, so the frame
// never closes.
AnsweringPeer::ByteSource endlessReply() {
  auto sent = std::make_shared<std::uint64_t>(0);
  auto generator = std::make_shared<std::mt19937>(7);
  return [sent, generator] {
    const std::uint64_t n = (*sent)++;
    if (n == 0) return kDle;
    if (n == 1) return kStx;
    if (n == 2) return kFrameHeader;
    std::uint8_t b;
    do b = static_cast<std::uint8_t>((*generator)() & 0xFF);
    while (b == kDle);
    return b;
  };
}

// The far end answers, then from one poll on sends noise without end instead.
struct NoiseCase {
  const char* name;
  AnsweringPeer::ByteSource (*source)();
  int bytesPerSecond;
  friend void PrintTo(const NoiseCase& c, std::ostream* out) { *out << c.name; }
};

class LineNoise : public FaultTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(LineNoise, PollingGoesOnWithoutBoxesAndTheLinkIsLost) {
  const NoiseCase& c = GetParam();
  openWindow();
  click(form_->Start);
  ASSERT_TRUE(waitForLog(
      home_.logPath(),
      logFileOf({kRunSeparatorLine, kLoadedLine, kPollingOnLine, kLinkEstablishedLine}), 5000));

  peer().flood(c.source(), c.bytesPerSecond);
  const std::size_t pollsBefore = peer().polls().size();
  runAnswering(1500, "while the line is flooded");
  // The polls go on, the noise decodes to no reply, and the second silent poll loses the
  // link.
  EXPECT_TRUE(waitForPolls(peer(), pollsBefore + 3, 4000));
  EXPECT_GT(peer().floodedBytes(), 0u);
  EXPECT_GT(state_.bytesMoved, 0u) << "the last read got none of the noise";
  EXPECT_GE(state_.silentPolls, 2);
  EXPECT_TRUE(waitUntil([&] { return panelText(kPanelLink) == "Нет связи"; }, 1000));

  click(form_->Stop);
  peer().stopFlood();
  expectResponsive("after Stop");
  EXPECT_TRUE(boxes_.boxes().empty());
  EXPECT_EQ(fileBytes(home_.logPath()),
            logFileOf({kRunSeparatorLine, kLoadedLine, kPollingOnLine, kLinkEstablishedLine,
                       kLinkLostLine, kPollingOffLine}));
}

const NoiseCase kNoiseCases[] = {
    {"RandomBytesAtLineSpeed", randomBytes, kLineSpeedBytesPerSecond},
    {"RandomBytesAsFastAsThePtyTakesThem", randomBytes, kAsFastAsTheLineTakes},
    {"DleBytesAsFastAsThePtyTakesThem", dleBytes, kAsFastAsTheLineTakes},
    {"AReplyThatNeverEnds", endlessReply, kLineSpeedBytesPerSecond},
};

INSTANTIATE_TEST_SUITE_P(Faults, LineNoise, ::testing::ValuesIn(kNoiseCases), CaseName());

}  // namespace
}  // namespace brovik::testing
