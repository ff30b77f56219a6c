#pragma once

#include <chrono>
#include <cstdint>

namespace brovik {

// The poll cycle's period: one poll every so often while polling is on.
inline constexpr std::chrono::milliseconds kPollInterval{560};

// The link counters' thresholds: when the poll cycle calls the link lost, established
// or bad, and how the counters move on afterwards.
inline constexpr std::int32_t kLinkLostSilence = 2;       // silentPolls at which the link is lost
inline constexpr std::int32_t kLineProblemSilence = 125;  // silentPolls above which the line is bad
inline constexpr std::int32_t kSilenceAfterLineProblem = 5;
inline constexpr std::int32_t kStreakWrapAbove = 121;
inline constexpr std::int32_t kStreakAfterWrap = 2;
inline constexpr std::int32_t kStreakFirst = 1;
inline constexpr std::int32_t kStreakRepeat = 120;

// The link counts as up while fewer polls than kLinkLostSilence have gone unanswered.
constexpr bool linkUp(std::int32_t silentPolls) {
  return silentPolls < kLinkLostSilence;
}

}  // namespace brovik
