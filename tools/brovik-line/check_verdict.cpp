/*
 * Judges a run of polls by the rules given, without touching the device or any state outside the
 * call. judge makes one pass over the polls in time order for the counts, reply times and
 * controllers, then compares the last controllers with those expected, and only then picks the
 * state. The order of the polls matters, as the silence at the end, the first controllers and the
 * change all depend on it.
 */
#include "check_verdict.h"

#include <algorithm>

#include "link/state/frames.h"
#include "link/state/thresholds.h"

namespace brovik::line {

int exitCode(CheckState state) {
  // The enumerators carry the plugin exit codes as their values, so renumbering them changes what
  // the process returns.
  return static_cast<int>(state);
}

const char* stateName(CheckState state) {
  switch (state) {
    case CheckState::Ok:
      return "OK";
    case CheckState::Warning:
      return "WARNING";
    case CheckState::Critical:
      return "CRITICAL";
    case CheckState::Unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::vector<int> controllersOf(std::uint16_t status) {
  std::vector<int> controllers;
  // Bit 0 is controller 1: a status of 0x97 gives 1, 2, 3, 5 and 8. Bits above kDecodedStations
  // are ignored.
  for (int k = 1; k <= kDecodedStations; ++k)
    if ((status >> (k - 1)) & 1U) controllers.push_back(k);
  return controllers;
}

Verdict judge(const std::vector<PollResult>& polls, const LinkFacts& link,
              const CheckRules& rules) {
  Verdict v;
  v.link = link;
  v.polls = static_cast<int>(polls.size());
  std::vector<double> replies;
  for (const PollResult& p : polls) {
    // The window's counter: raised by every poll, back to 0 by a reply frame.
    v.silentAtEnd = p.replied() ? 0 : v.silentAtEnd + 1;
    if (p.ctsBlocked()) ++v.ctsBlockedPolls;
    if (p.outputQueued > 0 || p.outputStalled) ++v.outputStuckPolls;
    if (p.garbled) ++v.garbled;
    if (!p.replied()) continue;
    if (p.late) {
      ++v.late;
    } else {
      ++v.answered;
      if (p.replyMs) replies.push_back(*p.replyMs);
    }
    // Such a reply still counts above, but must not pass for a change of controllers.
    if (p.garbled || !p.status) continue;
    if (!v.controllersKnown) {
      v.firstControllers = p.controllers;
      v.controllersKnown = true;
    } else if (!v.changedAt && p.controllers != v.firstControllers) {
      v.changedAt = p.n;
      v.changedTo = p.controllers;
    }
    v.lastControllers = p.controllers;
    v.lastControllersLate = p.late;
  }
  // The poller's own count can reach back before the polls given, so it replaces the one counted
  // here, and must do so before linkUp is asked.
  if (link.silentPolls) v.silentAtEnd = *link.silentPolls;
  v.linkDownAtEnd = !linkUp(v.silentAtEnd);
  if (v.polls > 0) {
    v.answeredPercent = 100.0 * v.answered / v.polls;
    v.repliedPercent = 100.0 * (v.answered + v.late) / v.polls;
  }
  if (!replies.empty()) {
    std::sort(replies.begin(), replies.end());
    const std::size_t mid = replies.size() / 2;
    // For an even number the two middle times are averaged: 20, 30, 40 and 60 give 35.
    v.medianMs = replies.size() % 2 ? replies[mid] : (replies[mid - 1] + replies[mid]) / 2;
    v.minMs = replies.front();
    v.maxMs = replies.back();
  }
  if (rules.expect && v.answered + v.late > 0) {
    const std::vector<int>& present = v.lastControllers;  // none known: all missing
    for (const int c : *rules.expect) {
      if (std::find(present.begin(), present.end(), c) == present.end()) v.missing.push_back(c);
    }
    for (const int c : present) {
      if (std::find(rules.expect->begin(), rules.expect->end(), c) == rules.expect->end())
        v.unexpected.push_back(c);
    }
  }

  if (link.disconnected) {
    v.state = CheckState::Critical;
    return v;
  }
  if (v.polls == 0) {
    v.state = CheckState::Unknown;
    return v;
  }
  // Late replies count towards the critical share but not the warning one: 10 polls with 10 late
  // replies are 100% replied and 0% answered, which alerts the default warning range but not the
  // critical one.
  v.criticalAlert = rules.critical.alerts(v.repliedPercent);
  v.warningAlert = rules.warning.alerts(v.answeredPercent);
  const bool controllersAmiss = !v.missing.empty() || !v.unexpected.empty();
  if (v.criticalAlert || v.linkDownAtEnd || (controllersAmiss && rules.expectCritical))
    v.state = CheckState::Critical;
  else if (v.warningAlert || controllersAmiss || v.changedAt)
    v.state = CheckState::Warning;
  else
    v.state = CheckState::Ok;
  // A run cut short cannot vouch for OK or WARNING, but a CRITICAL already seen stands.
  if (link.stopSignal != 0 && v.state != CheckState::Critical) v.state = CheckState::Unknown;
  return v;
}

}  // namespace brovik::line
