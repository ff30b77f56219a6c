#pragma once

// Polls, rules and reports as a check makes them, for the tests of the verdict and of the
// texts told of it; and the time zone set for a test.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "check_range.h"
#include "check_report.h"
#include "check_verdict.h"
#include "link/state/frames.h"

namespace brovik::line {

// Sets the time zone for the test and back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2024-05-01 11:03:07.123 UTC.
inline const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::from_time_t(1714561387) + std::chrono::milliseconds(123);

inline PollResult answered(int n, std::vector<int> controllers, double replyMs = 30.0) {
  PollResult p;
  p.n = n;
  p.when = kWhen;
  p.answered = true;
  p.replyMs = replyMs;
  std::uint16_t status = 0;
  for (const int c : controllers) status = static_cast<std::uint16_t>(status | (1u << (c - 1)));
  p.status = status;
  p.controllers = std::move(controllers);
  p.bytes = 7;
  return p;
}

inline PollResult silent(int n) {
  PollResult p;
  p.n = n;
  p.when = kWhen;
  return p;
}

// A reply frame whose status word has bits set beyond controller 14 (0xC007).
inline PollResult garbledFrame(int n) {
  PollResult p = answered(n, {1, 2, 3});
  p.status = 0xC007;
  p.garbled = garbledPoll(p.bytes, p.status);
  return p;
}

// Bytes without a reply frame in them.
inline PollResult garbledBytes(int n) {
  PollResult p = silent(n);
  p.bytes = 7;
  p.garbled = garbledPoll(p.bytes, std::nullopt);
  return p;
}

// A reply frame that came after its poll's read, 45 ms after the request.
inline PollResult late(int n, std::vector<int> controllers) {
  PollResult p = answered(n, std::move(controllers));
  p.answered = false;
  p.late = true;
  p.replyMs.reset();
  p.lateMs = 45.0;
  return p;
}

// Polls from a pattern: 'y' answered with controllers 1,2,3; 'c' answered with 1,2;
// 'l' late with 1,2,3; 'L' late with 1,2; 'n' unanswered; 'g' bytes without a reply
// frame; 'x' a reply frame with status bits beyond the controllers.
inline std::vector<PollResult> pattern(const std::string& answers) {
  std::vector<PollResult> polls;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    if (answers[i] == 'y') polls.push_back(answered(n, {1, 2, 3}));
    if (answers[i] == 'c') polls.push_back(answered(n, {1, 2}));
    if (answers[i] == 'n') polls.push_back(silent(n));
    if (answers[i] == 'g') polls.push_back(garbledBytes(n));
    if (answers[i] == 'x') polls.push_back(garbledFrame(n));
    if (answers[i] == 'l') polls.push_back(late(n, {1, 2, 3}));
    if (answers[i] == 'L') polls.push_back(late(n, {1, 2}));
  }
  return polls;
}

inline CheckRules rules(const char* warning, const char* critical,
                        std::optional<std::vector<int>> expect = std::nullopt,
                        bool expectCritical = false) {
  CheckRules r;
  r.warning = *ThresholdRange::parse(warning);
  r.critical = *ThresholdRange::parse(critical);
  r.expect = std::move(expect);
  r.expectCritical = expectCritical;
  return r;
}

inline LinkFacts interruptedBy(int signal) {
  LinkFacts f;
  f.stopSignal = signal;
  return f;
}

inline LinkFacts timedOut(int seconds) {
  LinkFacts f;
  f.timedOutAfter = seconds;
  return f;
}

inline LinkFacts disconnected() {
  LinkFacts f;
  f.disconnected = true;
  return f;
}

inline CheckReport reportOf(std::vector<PollResult> polls, LinkFacts facts = {},
                            CheckRules checkRules = {}) {
  CheckReport r;
  r.label = {"COM3", "/dev/ttyS2"};
  r.rules = std::move(checkRules);
  r.timeoutSeconds = 30;
  r.polls = std::move(polls);
  r.verdict = judge(r.polls, facts, r.rules);
  return r;
}

}  // namespace brovik::line
