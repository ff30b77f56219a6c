#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "link/state/link_state.h"

namespace brovik {

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kFrameHeader = 0x04;

// The poll request, stored whole: DLE STX 04 DLE ETX and the sum of those five bytes.
inline constexpr std::array<std::uint8_t, 6> pollRequest{0x10, 0x02, 0x04, 0x10, 0x03, 0x29};

// The modem escape block: "+++" and two NUL bytes.
inline constexpr std::array<std::uint8_t, 5> escapeBurst{0x2B, 0x2B, 0x2B, 0x00, 0x00};

// Controllers whose presence the status word carries: bit n is controller n+1.
inline constexpr int kDecodedStations = 14;
// The status word's bits that stand for those controllers; a bit above them in a reply
// frame is no controller's.
inline constexpr std::uint16_t kControllerBits = (1U << kDecodedStations) - 1;

// Whether a poll was garbled: bytes arrived and no reply frame was found in them, or the
// frame found (its status word given) sets bits beyond the controllers.
bool garbledPoll(std::size_t bytes, std::optional<std::uint16_t> frameStatus);

// The reply frame for a status word as the gateway puts it on the line: DLE STX 04,
// low byte, high byte, DLE ETX, each data byte that equals DLE sent twice.
std::vector<std::uint8_t> encodeReply(std::uint16_t statusWord);

// The reply scanner. Looks for reply frames starting at bytes 0..10 of the receive
// buffer (reading bytes 0..18 only) and, for every frame found, in turn: sets
// silentPolls to 0, flips rxBlink, stores the status word and sets stations 1..14
// from its bits 0..13. Without a frame the state is left as it was. Touches nothing
// but those fields; safe for any buffer contents.
void Nastrojka(LinkState& state);

// What the reply scanner would find in a receive buffer, without touching any state: the
// status word of the last reply frame, or nothing when there is none.
std::optional<std::uint16_t> scanReply(const std::array<std::uint8_t, kReplyBufferSize>& buffer);

}  // namespace brovik
