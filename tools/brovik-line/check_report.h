#pragma once

// The check of the line as data: the result of each poll, the verdict on a run of polls
// with its exit code, and their texts (poll lines, summary, the monitoring-plugin status
// line, JSON lines). Free of devices and clocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port/holders.h"

namespace brovik::line {

// Exit codes and states as monitoring plugins use them.
enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
inline constexpr int kExitOk = 0;
inline constexpr int kExitWarning = 1;
inline constexpr int kExitCritical = 2;
inline constexpr int kExitUnknown = 3;

int exitCode(CheckState state);
const char* stateName(CheckState state);  // "OK", "WARNING", "CRITICAL", "UNKNOWN"

// The name of the gateway in the status line.
inline constexpr const char* kServiceName = "DEZ";

struct PollResult {
  int n = 0;  // from 1
  std::chrono::system_clock::time_point when{};
  bool answered = false;  // a reply frame was found in what the read got
  // From the write returning to the arrival of the last byte the read got.
  std::optional<double> replyMs;
  std::optional<std::uint16_t> status;  // the status word of an answered poll
  std::vector<int> controllers;         // the controllers present, from the status word
  std::size_t bytes = 0;                // bytes the read got
  std::string failure;                  // a failed transfer: what failed and why
  // Line diagnostics after the transfer.
  bool ctsBlocked = false;     // hardware flow control on and CTS low
  int outputQueued = 0;        // bytes still waiting to be sent after the read
  bool outputStalled = false;  // the write gave up: the port took no output in time
};

struct Verdict {
  CheckState state = CheckState::Unknown;
  int polls = 0;
  int answered = 0;
  int silentAtEnd = 0;                // polls since the last answered one (the window's count)
  bool linkDownAtEnd = false;         // by the window's rule on that count
  std::vector<int> firstControllers;  // of the first answered poll
  std::vector<int> lastControllers;   // of the last answered poll
  std::optional<int> changedAt;       // the first poll whose controllers differ from the first
  std::vector<int> changedTo;         // its controllers
  std::optional<double> medianMs, minMs, maxMs;
  int ctsBlockedPolls = 0;
  int outputStuckPolls = 0;  // output stalled or still queued
  bool interrupted = false;
};

// The verdict on the polls of a run: OK when every poll was answered and the controllers
// stayed the same; CRITICAL when none was answered or the link is down at the end (the
// last polls unanswered by the window's rule); WARNING otherwise; UNKNOWN when no poll
// ran (stopped before the first).
Verdict judge(const std::vector<PollResult>& polls, bool interrupted);

// "1,2,3,5,8", or "none".
std::string controllerText(const std::vector<int>& controllers);

// "0x0097".
std::string statusText(std::uint16_t status);

// "14:03:07.123", local time.
std::string clockText(std::chrono::system_clock::time_point when);

// "2024-05-01T14:03:07.123+03:00", local time.
std::string isoTime(std::chrono::system_clock::time_point when);

// The text of one poll, for the terminal.
std::string pollLine(const PollResult& poll, int total);

// What the port is, for texts: "COM2 (/dev/pts/3)" or a device path.
struct PortLabel {
  std::string port;    // "COM2", or empty for a device named directly
  std::string device;  // the path opened
  std::string text() const;
};

// The lines of the summary after the polls.
std::vector<std::string> summaryLines(const Verdict& verdict, const PortLabel& label);

// "DEZ OK - 10/10 answered, controllers 1,2,3,5,8 | answered=10;;;0;10 reply=33.1ms".
std::string pluginLine(const Verdict& verdict);

// "DEZ UNKNOWN - <reason>".
std::string unknownLine(const std::string& reason);

// JSON lines.
std::string pollJson(const PollResult& poll);
std::string summaryJson(const Verdict& verdict, const PortLabel& label);
// A check that could not run: kind "held", "missing", "forbidden", "not-a-tty", "no-uart",
// "setup", "usage" or "other", with the holders of a held port.
std::string errorJson(const PortLabel& label, const std::string& kind, const std::string& message,
                      const std::vector<PortHolder>& holders);

}  // namespace brovik::line
