#pragma once

// The verdict of a check as a monitoring plugin gives it: a pure function of the polls'
// outcomes, what is known of the link beside them, and the admin's rules (thresholds on
// the answered share, the controllers expected). Free of devices, clocks and texts, so
// that it judges polls that the check made itself as it would judge polls reported by
// another poller of the same line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "check_range.h"

namespace brovik::line {

// Exit codes and states as monitoring plugins use them.
enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
inline constexpr int kExitOk = 0;
inline constexpr int kExitWarning = 1;
inline constexpr int kExitCritical = 2;
inline constexpr int kExitUnknown = 3;

int exitCode(CheckState state);
const char* stateName(CheckState state);  // "OK", "WARNING", "CRITICAL", "UNKNOWN"

// The thresholds on the answered share, in percent, when none are given: WARNING below
// 100 %, CRITICAL below 1 % (none answered).
inline constexpr std::string_view kDefaultWarningRange = "100:";
inline constexpr std::string_view kDefaultCriticalRange = "1:";

// The outcome of one poll.
struct PollResult {
  int n = 0;  // from 1
  std::chrono::system_clock::time_point when{};
  bool answered = false;  // a reply frame was found in what the read got (the window's rule)
  // Bytes arrived and no reply frame was found in them, or the frame found has status
  // bits set beyond the controllers. Counted beside answered, never as a change of the
  // controllers.
  bool garbled = false;
  // From the write returning to the arrival of the last byte the read got.
  std::optional<double> replyMs;
  // Of a read that got bytes: the longest pause between two pieces of them as the port
  // handed them over (0 for one piece).
  std::optional<double> gapMs;
  // How long the read took, from the write returning: at most the read rule's total, more
  // only when the machine kept the program from running at the read's end.
  std::optional<double> readMs;
  // The status word of an answered poll, when known; only polls that carry one, and are
  // not garbled, tell which controllers are present.
  std::optional<std::uint16_t> status;
  std::vector<int> controllers;        // the controllers present, from the status word
  std::size_t bytes = 0;               // bytes the read got
  std::vector<std::uint8_t> received;  // those bytes
  std::string failure;                 // a failed transfer: what failed and why
  bool disconnected = false;           // the transfer failed because the device went away
  // Line diagnostics after the transfer.
  bool hardwareFlowControl = false;  // CRTSCTS on
  std::optional<bool> clearToSend;   // the CTS input, where the port has one
  int outputQueued = 0;              // bytes still waiting to be sent after the read
  bool outputStalled = false;        // the write gave up: the port took no output in time

  // Hardware flow control on and CTS low: the port sends nothing.
  bool ctsBlocked() const { return hardwareFlowControl && clearToSend == false; }
};

// Garbled by the rule of PollResult::garbled: what the read got and what the scanner
// found in it.
bool isGarbled(std::size_t bytes, bool answered, std::optional<std::uint16_t> status);

// What is known of the link beside the polls, and how the run of polls ended.
struct LinkFacts {
  // Polls since the last answered one as the poller counts them, when it counts further
  // back than the polls given; nullopt: counted from the polls.
  std::optional<int> silentPolls;
  bool disconnected = false;         // the device went away: the line is down
  int stopSignal = 0;                // the signal that ended the run early, 0 for none
  std::optional<int> timedOutAfter;  // seconds: the time-out ended the run early
};

// The admin's rules.
struct CheckRules {
  ThresholdRange warning = *ThresholdRange::parse(kDefaultWarningRange);
  ThresholdRange critical = *ThresholdRange::parse(kDefaultCriticalRange);
  std::optional<std::vector<int>> expect;  // the controllers that should be present
  bool expectCritical = false;             // a missing or extra controller is CRITICAL
};

struct Verdict {
  CheckState state = CheckState::Unknown;
  int polls = 0;
  int answered = 0;
  int garbled = 0;
  double answeredPercent = 0.0;       // of the polls; 0 when there were none
  int silentAtEnd = 0;                // polls since the last answered one (the window's count)
  bool linkDownAtEnd = false;         // by the window's rule on that count
  bool controllersKnown = false;      // a poll told which controllers are present
  std::vector<int> firstControllers;  // of the first poll that told
  std::vector<int> lastControllers;   // of the last poll that told
  std::optional<int> changedAt;       // the first poll whose controllers differ from the first
  std::vector<int> changedTo;         // its controllers
  std::vector<int> missing;           // expected and not present at the end
  std::vector<int> unexpected;        // present at the end and not expected
  bool warningAlert = false;          // the answered share is in the warning range's alert
  bool criticalAlert = false;         // ... the critical range's
  std::optional<double> medianMs, minMs, maxMs;
  int ctsBlockedPolls = 0;
  int outputStuckPolls = 0;  // output stalled or still queued
  LinkFacts link;
};

// The verdict: CRITICAL when the device went away, the link is down at the end (the
// window's rule: the last polls unanswered), the answered share alerts the critical
// range, or a controller is missing or extra under expectCritical; WARNING when the share
// alerts the warning range, a controller is missing or extra, or the controllers changed
// during the run; OK otherwise. UNKNOWN when no poll was made. A run that a signal ended
// is never OK: UNKNOWN unless what it saw is CRITICAL already.
Verdict judge(const std::vector<PollResult>& polls, const LinkFacts& link,
              const CheckRules& rules = {});

}  // namespace brovik::line
