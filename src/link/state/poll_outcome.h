#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brovik {

// What became of one poll, decided once, where the poll was made.
enum class PollOutcome {
  Answered,    // a reply frame came within the poll's own read
  Late,        // a reply frame was read, but it came before the request or too soon after
               // it to be the reply to it: it answers an earlier poll
  Unanswered,  // nothing came
  Garbled,     // bytes came and no reply frame was in them
};

// One poll and its judgement.
struct PollStep {
  PollOutcome outcome = PollOutcome::Unanswered;
  bool garbled = false;           // by garbledPoll: bytes without a frame, or status bits amiss
  bool written = false;           // the request went out
  bool read = false;              // the read was made and did not fail
  std::size_t waitingBefore = 0;  // bytes waiting before the request was written
  std::size_t bytes = 0;          // bytes the read got
  std::optional<std::uint16_t> status;  // of the reply frame found, in time or late
  // From the write's return to the last byte read: only for a poll answered in time.
  std::optional<double> replyMs;
  // The same for any poll that read a reply frame, when the port tells the time.
  std::optional<double> sinceWriteMs;
  std::chrono::steady_clock::time_point writtenAt{};  // when the write returned
};

// Whether the poll read a reply frame, its own or a late one: the gateway is there.
constexpr bool replied(PollOutcome outcome) {
  return outcome == PollOutcome::Answered || outcome == PollOutcome::Late;
}

}  // namespace brovik
