// The check tells the same truth through the window's view as through the port: gateway
// behaviours played from a script, judged by brovik-line check polling the line itself
// (a process, by its JSON document) and by the check's judgement of the view of a real
// window polling the same behaviour on Qt's offscreen platform. Same state, controllers
// and counts.

#include <unistd.h>

#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "check_report.h"
#include "check_view.h"
#include "common/child_process.h"
#include "common/fakes.h"
#include "common/scripted_gateway.h"
#include "common/temp_home.h"
#include "link/cycle/clock.h"
#include "log/event_log.h"
#include "port/process/monotonic_clock.h"
#include "port/serial/posix_port.h"
#include "port/view/line_view_client.h"
#include "port/view/line_view_service.h"
#include "ui/tform1.h"

namespace brovik::testing {
namespace {

constexpr int kPolls = 10;
// Far enough apart for a late reply (ScriptedGateway::kLateMs) to come before the next.
constexpr int kTickGapMs = 300;

// What both paths must agree on.
struct Judgement {
  std::string state;
  int polls = 0;
  int answered = 0;
  int late = 0;
  int garbled = 0;
  std::string controllers;  // "[1,3,5]", or "null" when no reply told them
  bool changed = false;

  bool operator==(const Judgement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Judgement& j) {
  return os << j.state << " polls=" << j.polls << " answered=" << j.answered << " late=" << j.late
            << " garbled=" << j.garbled << " controllers=" << j.controllers
            << " changed=" << j.changed;
}

std::string jsonArrayText(const std::vector<int>& v) {
  std::string text = "[";
  for (std::size_t i = 0; i < v.size(); ++i) text += (i ? "," : "") + std::to_string(v[i]);
  return text + "]";
}

// From a check's JSON document.
std::optional<Judgement> fromJson(const std::string& doc) {
  static const std::regex state("\"state\":\"([A-Z]+)\"");
  static const std::regex summary(
      "\"summary\":\\{\"polls\":([0-9]+),\"answered\":([0-9]+),\"answered_percent\":[0-9.]+,"
      "\"late\":([0-9]+),\"replied_percent\":[0-9.]+,\"unanswered\":[0-9]+,\"garbled\":([0-9]+),"
      ".*?\"controllers\":(null|\\[[0-9,]*\\]),\"controllers_from_late_reply\":(?:true|false),"
      "\"controllers_changed_at\":(null|[0-9]+)");
  std::smatch s;
  std::smatch m;
  if (!std::regex_search(doc, s, state) || !std::regex_search(doc, m, summary)) return std::nullopt;
  return Judgement{s[1], std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                   m[5], m[6] != "null"};
}

int exitCodeOf(const std::string& state) {
  for (const line::CheckState s : {line::CheckState::Ok, line::CheckState::Warning,
                                   line::CheckState::Critical, line::CheckState::Unknown}) {
    if (state == line::stateName(s)) return line::exitCode(s);
  }
  return -1;
}

Judgement fromReport(const line::CheckReport& r) {
  const line::Verdict& v = r.verdict;
  return Judgement{line::stateName(r.state()),
                   v.polls,
                   v.answered,
                   v.late,
                   v.garbled,
                   v.controllersKnown ? jsonArrayText(v.lastControllers) : "null",
                   v.changedAt.has_value()};
}

// A real window polling COM2, mapped to the gateway's pseudo-terminal. Its poll tick is
// run by the test, kTickGapMs apart, with the event loop running in between.
struct PollingWindow {
  explicit PollingWindow(const TempHome& home, const std::string& device) {
    std::filesystem::create_directories(home.portMap());
    std::filesystem::remove(home.portMap() / "COM2");
    std::filesystem::create_symlink(device, home.portMap() / "COM2");
    form = std::make_unique<TForm1>(state, port, log, clock);
    form->show();
    form->Timer2->stop();
  }
  ~PollingWindow() {
    form->Stop->click();
    form->close();
  }

  LinkState state;
  PosixPortLayer port;
  RecordingLog log;
  SystemLocalClock clock;
  std::unique_ptr<TForm1> form;
};

struct Behaviour {
  const char* name;
  std::string script;  // one letter a poll, as ScriptedGateway reads it
};

// One behaviour judged both ways.
struct Trial {
  std::optional<Judgement> polled;  // through the port
  std::optional<int> exitCode;
  std::string transcript;
  std::optional<Judgement> viewed;  // through the window's view
  std::string record;

  // A reply that the script sends at once and that still came after the read had ended:
  // the machine kept the gateway or the poller from running for longer than a read takes.
  // Such a trial tells nothing of the two paths and is made again.
  bool disturbed(const Behaviour& b) const {
    if (b.script.find('l') != std::string::npos) return false;
    return (polled && polled->late > 0) || (viewed && viewed->late > 0);
  }
};

// The check through the port, started; the window polling its own gateway meanwhile.
struct PortCheck {
  explicit PortCheck(const Behaviour& b)
      : gateway(b.script),
        check(BROVIK_LINE_PATH,
              std::vector<std::string>{"check", "--device", gateway.slavePath(), "--polls",
                                       std::to_string(kPolls), "--json"}) {}
  void finish(Trial& t) {
    t.exitCode = check.exitCode();
    t.transcript = check.transcript();
    t.polled = fromJson(t.transcript);
  }
  ScriptedGateway gateway;
  ChildProcess check;
};

// Through the view: the window's first poll after Start finds no late reply of an earlier
// one waiting, so it makes one more than the check, and its view's last kPolls are judged.
void viewThroughWindow(const TempHome& home, const Behaviour& b, Trial& t) {
  ScriptedGateway gateway(b.script.substr(0, 1) + b.script);
  PollingWindow w(home, gateway.slavePath());
  w.form->Start->click();
  for (int tick = 0; tick <= kPolls; ++tick) {
    w.form->Timer2Timer();
    QTest::qWait(kTickGapMs);
  }
  t.record = w.form->lineView().service().recordText();
  const ParsedLineView parsed = parseLineView(t.record);
  ASSERT_TRUE(parsed.view) << parsed.error;
  FetchedLineView fetched;
  fetched.outcome = FetchedLineView::Outcome::Answered;
  fetched.pid = static_cast<int>(::getpid());
  fetched.holdsLock = true;
  fetched.basis = ProgramBasis::File;
  fetched.view = *parsed.view;
  const line::CheckReport r =
      line::viewReport(fetched, {"COM2", gateway.slavePath()}, {}, monotonicMs(), "nagios");
  ASSERT_FALSE(r.error) << r.error->message;
  t.viewed = fromReport(r);
}

TEST(Agreement, TheCheckJudgesTheWindowsViewAsItJudgesThePort) {
  TempHome home;
  const std::vector<Behaviour> behaviours = {
      {"the last poll missed", "yyyyyyyyyn"},
      {"one drop", "yyyynyyyyy"},
      {"two drops", "yyynnyyyyy"},
      {"a late gateway", "llllllllll"},
      {"a garbled reply", "yyyygyyyyy"},
      {"a silent gateway", "nnnnnnnnnn"},
      {"a status change", "yyyyyccccc"},
  };
  constexpr int kTries = 3;

  // The first trials: every check at once, each on its own line, while the windows poll
  // theirs one after the other; a disturbed trial is made again on its own.
  std::vector<Trial> trials(behaviours.size());
  {
    std::vector<std::unique_ptr<PortCheck>> checks;
    for (const Behaviour& b : behaviours) checks.push_back(std::make_unique<PortCheck>(b));
    for (std::size_t i = 0; i < behaviours.size(); ++i)
      viewThroughWindow(home, behaviours[i], trials[i]);
    for (std::size_t i = 0; i < behaviours.size(); ++i) checks[i]->finish(trials[i]);
  }
  for (std::size_t i = 0; i < behaviours.size(); ++i) {
    for (int again = 1; again < kTries && trials[i].disturbed(behaviours[i]); ++again) {
      trials[i] = Trial{};
      PortCheck check(behaviours[i]);
      viewThroughWindow(home, behaviours[i], trials[i]);
      check.finish(trials[i]);
    }
  }

  for (std::size_t i = 0; i < behaviours.size(); ++i) {
    SCOPED_TRACE(behaviours[i].name);
    const Trial& t = trials[i];
    ASSERT_TRUE(t.polled) << t.transcript;
    ASSERT_TRUE(t.viewed) << t.record;
    EXPECT_FALSE(t.disturbed(behaviours[i])) << "still after " << kTries << " tries";
    EXPECT_EQ(*t.polled, *t.viewed) << "through the port: " << *t.polled
                                    << "\nthrough the view: " << *t.viewed << "\nof the record:\n"
                                    << t.record;
    EXPECT_EQ(t.exitCode, exitCodeOf(t.viewed->state));
    EXPECT_EQ(t.polled->polls, kPolls);
  }
  // The behaviours' own verdicts, as the check gives them.
  const std::vector<std::string> states = {"WARNING", "WARNING",  "WARNING", "WARNING",
                                           "WARNING", "CRITICAL", "WARNING"};
  for (std::size_t i = 0; i < behaviours.size(); ++i)
    EXPECT_EQ(trials[i].polled->state, states[i]) << behaviours[i].name;
  EXPECT_EQ(trials[3].polled->late, kPolls) << "the late gateway";
  EXPECT_EQ(trials[3].polled->controllers, "[1,3,5]");
  EXPECT_EQ(trials[4].polled->garbled, 1);
  EXPECT_TRUE(trials[6].polled->changed);
}

}  // namespace
}  // namespace brovik::testing
