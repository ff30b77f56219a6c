// brovik-line check as a monitoring plugin, run as a child process against dez-sim: its
// states and exit codes, time-out, signals, thresholds, expected controllers, garbled
// replies, output, JSON document, a port held by another check or program, a device that
// is missing or goes away during the check, and a port map that cannot be read.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/pty_pair.h"
#include "common/scripted_gateway.h"
#include "common/temp_home.h"
#include "common/unprivileged.h"
#include "line_fixture.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "options.h"
#include "responder.h"

namespace brovik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using CheckPlugin = BrovikLine;

// The steady clock is used so that a change of the system time during a test cannot distort the
// limits compared with this.
double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// ---- States against the gateway --------------------------------------------------------------

TEST_F(CheckPlugin, TheStatusLineComesFirstWithPerfdataThenThePolls) {
  // Controllers 1,2,3,5,8 are bits 0, 1, 2, 4 and 7 of the status word: 1 + 2 + 4 + 16 + 128 =
  // 151, the 0x0097 expected in the poll lines.
  ASSERT_FALSE(startSim({"--present", "1,2,3,5,8"}).empty());
  const ProgramRun run = line({"check", "COM2", "--polls", "3"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<std::string> out = lines(run.out);
  // One status line, three polls and four lines of summary make eight. The ASSERT protects the
  // indexes used below.
  ASSERT_EQ(out.size(), 8u) << run.out;
  // MatchesRegex must match the whole line, so nothing may follow the performance data. Only the
  // reply time varies; the rest, thresholds and limits included, is fixed text.
  EXPECT_THAT(out[0], ::testing::MatchesRegex(
                          "DEZ OK - 3/3 answered, controllers 1,2,3,5,8 \\| "
                          "answered=100%;100:;1:;0;100 polls=3;;;0 garbled=0;;;0 late=0;;;0 "
                          "controllers=5;;;0;14 reply=[0-9]+\\.[0-9]ms;;;0"));
  EXPECT_THAT(out[1], ::testing::MatchesRegex(
                          "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  poll 1/3  answered  reply "
                          "[0-9]+\\.[0-9] ms  status 0x0097  controllers 1,2,3,5,8"));
  EXPECT_EQ(answers(run.out), "yyy");
  EXPECT_THAT(out[4], ::testing::MatchesRegex("COM2 \\(/dev/pts/[0-9]+\\): 3 polls, 3 answered, "
                                              "0 unanswered, 0 garbled"));
  EXPECT_EQ(out[6], "controllers: 1,2,3,5,8");
  EXPECT_EQ(out[7], "link: up at the end");
  EXPECT_EQ(run.err, "");
  // The check has ended by now, but the simulator notices the close in its own time, so the
  // message is waited for.
  EXPECT_TRUE(sim_->waitFor("-- COM2 closed")) << "the port is given back";

  const ProgramRun quiet = line({"check", "COM2", "--polls", "1", "-q"});
  EXPECT_EQ(quiet.exitCode, 0);
  // A monitoring system can take the first line alone, and -q leaves exactly that.
  EXPECT_EQ(lines(quiet.out).size(), 1u) << "the status line alone: " << quiet.out;

  const ProgramRun verbose = line({"check", "COM2", "--polls", "1", "-v"});
  EXPECT_EQ(verbose.exitCode, 0);
  // The bytes of a reply for the status word 0x0097: it stands in the frame low byte first, as 97
  // 00. CTS is unknown because a pseudo-terminal has no modem lines.
  EXPECT_THAT(verbose.out, HasSubstr("\n    line: 7 bytes read (10 02 04 97 00 10 03), longest "
                                     "gap "));
  EXPECT_THAT(verbose.out, HasSubstr(" ms, CTS unknown, hardware flow control off, 0 bytes "
                                     "queued for output\n"));
  // These are the defaults when neither -w, -c nor -t is given, which other tests here depend on:
  // a share below 100 % warns, one below 1 % is critical, and the check has 30 s.
  EXPECT_THAT(verbose.out, HasSubstr("\nthresholds on the answered share: warning 100:, "
                                     "critical 1:; time-out 30 s\n"));
}

// Each row: what the gateway does, the check's options, and what the check says.
struct StateCase {
  const char* name;
  // Options for the simulator. An outage is written as first and last silent poll, both counted
  // from 1: "2:2" silences poll 2 alone, "2:3" polls 2 and 3.
  std::vector<std::string> sim;
  // Options placed after the word check. No port is named in them, so the check takes its default,
  // COM2, where startSim puts the simulator.
  std::vector<std::string> check;
  int exitCode;
  // One letter for each poll line, as answers() reads them from the output: 'y' answered, 'n' no
  // answer.
  std::string answers;
  std::string status;  // the start of the status line
};

TEST_F(CheckPlugin, StatesFromWhatTheGatewayDidAndTheAdminsRules) {
  // A range such as 40: alerts below 40, @90:100 alerts inside its bounds and ~: does not alert at
  // all. Two rules stand beside the share: 1/3 answered is 33.3 %, above the critical 1:, yet
  // critical because the last two polls were silent, and no answer at all is critical even with
  // ~:. A single silent poll at the end is left to the share, as in the 50 % rows.
  const std::vector<StateCase> cases = {
      {"silent", {"--silent"}, {"--polls", "2"}, 2, "nn", "DEZ CRITICAL - 0/2 answered (0%) |"},
      {"an outage in the middle",
       {"--outage", "2:2"},
       {"--polls", "3"},
       1,
       "yny",
       "DEZ WARNING - 2/3 answered (66.7%), controllers none |"},
      {"link down at the end",
       {"--outage", "2:3"},
       {"--polls", "3"},
       2,
       "ynn",
       "DEZ CRITICAL - 1/3 answered (33.3%), the last 2 unanswered"},
      // The thresholds on the answered share: here 50 %.
      {"-w 40: lets 50 % pass",
       {"--outage", "2:2"},
       {"--polls", "2", "-w", "40:"},
       0,
       "yn",
       "DEZ OK - 1/2 answered (50%), controllers none | answered=50%;40:;1:;0;100"},
      {"-w 60: warns at 50 %",
       {"--outage", "2:2"},
       {"--polls", "2", "-w", "60:"},
       1,
       "yn",
       "DEZ WARNING - 1/2 answered (50%)"},
      {"-c 60: is critical at 50 %",
       {"--outage", "2:2"},
       {"--polls", "2", "-c", "60:"},
       2,
       "yn",
       "DEZ CRITICAL - 1/2 answered (50%), controllers none | answered=50%;100:;60:;0;100"},
      {"@ alerts inside",
       {},
       {"--polls", "1", "-w", "@90:100"},
       1,
       "y",
       "DEZ WARNING - 1/1 answered"},
      {"a dead line stays critical whatever the thresholds",
       {"--silent"},
       {"--polls", "2", "-w", "~:", "-c", "~:"},
       2,
       "nn",
       "DEZ CRITICAL - 0/2 answered"},
      // The controllers expected.
      {"as expected",
       {"--present", "1,2,3"},
       {"--polls", "1", "-e", "1-3"},
       0,
       "y",
       "DEZ OK - 1/1 answered, controllers 1,2,3 |"},
      {"missing",
       {"--present", "1,2,3"},
       {"--polls", "1", "--expect", "1,2,3,5,8"},
       1,
       "y",
       "DEZ WARNING - 1/1 answered, controllers 1,2,3, expected 1,2,3,5,8: 5,8 missing |"},
      {"unexpected",
       {"--present", "1,2,3,5,8"},
       {"--polls", "1", "-e", "1,2,3"},
       1,
       "y",
       "DEZ WARNING - 1/1 answered, controllers 1,2,3,5,8, expected 1,2,3: 5,8 unexpected |"},
      {"none present",
       {},
       {"--polls", "1", "-e", "1"},
       1,
       "y",
       "DEZ WARNING - 1/1 answered, controllers none, expected 1: 1 missing |"},
      {"missing, CRITICAL by choice",
       {"--present", "1,2,3"},
       {"--polls", "1", "-e", "1,2,3,5,8", "--expect-critical"},
       2,
       "y",
       "DEZ CRITICAL - 1/1 answered, controllers 1,2,3, expected 1,2,3,5,8: 5,8 missing |"},
      // Status bits beyond controller 14: answered, garbled, no controllers known.
      {"impossible status bits",
       {"--status", "0xC007"},
       {"--polls", "2"},
       0,
       "yy",
       "DEZ OK - 2/2 answered, 2 garbled | answered=100%;100:;1:;0;100 polls=2;;;0 "
       "garbled=2;;;0 late=0;;;0 controllers=U;;;0;14"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a simulator of its own: outages are counted from its first poll, and a
    // simulator kept from the row before would already be past them.
    ASSERT_FALSE(startSim(c.sim).empty());
    std::vector<std::string> args{"check"};
    args.insert(args.end(), c.check.begin(), c.check.end());
    const ProgramRun run = line(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(answers(run.out), c.answers) << run.out;
    EXPECT_THAT(firstLine(run.out), StartsWith(c.status));
    // The old simulator is ended before the next row starts one, because both use the COM2 entry.
    sim_.reset();
  }
}

// The simulator's answers to the first polls under its options, as the check will see
// them: 'y' a reply with the status word, 'c' a reply whose status word was garbled into
// another set of controllers, 'x' into bits beyond controller 14, 'g' a reply garbled
// past finding, 'n' none.
std::string predict(const std::vector<std::string>& args, std::uint32_t seed, int polls) {
  // The simulator's own option parser and responder run here inside the test. With the same
  // options and seed they make the same random choices as the child process, provided that
  // onPoll() is called once for each request the check will send.
  const sim::ParseResult parsed = sim::parseOptions(args);
  sim::Responder responder(parsed.options, seed);
  std::string pattern;
  for (int i = 0; i < polls; ++i) {
    const sim::Answer answer = responder.onPoll();
    if (!answer.answered()) {
      pattern += 'n';
      continue;
    }
    LinkState state;
    // The count starts at 1 so that the result can be read from it: Nastrojka, the decoder of the
    // link code, brings it back to 0 when it finds a reply frame. A count still at 1 means that
    // the bytes held no frame.
    state.silentPolls = 1;
    // The decoder works on replyBuffer, so the answer is placed at its start just as bytes read
    // from the line would be.
    std::copy(answer.reply.begin(), answer.reply.end(), state.replyBuffer.begin());
    Nastrojka(state);
    if (state.silentPolls != 0)
      pattern += 'g';
    else if (state.statusWord == parsed.options.status)
      pattern += 'y';
    else
      pattern += (state.statusWord >> kDecodedStations) != 0 ? 'x' : 'c';
  }
  return pattern;
}

// A seed under which the simulator answers the first polls as wanted.
std::uint32_t seedFor(const std::vector<std::string>& args, const std::string& wanted) {
  // A plain search from 1 upwards, so the same options and pattern give the same seed on each run.
  // A candidate is predicted over the whole pattern and compared afterwards. 0 is not tried, which
  // leaves it free as the result of a failed search.
  for (std::uint32_t seed = 1; seed < 200000; ++seed) {
    if (predict(args, seed, static_cast<int>(wanted.size())) == wanted) return seed;
  }
  ADD_FAILURE() << "no seed gives " << wanted;
  return 0;
}

TEST_F(CheckPlugin, GarbledRepliesAreCountedApartNotAsAChange) {
  struct Case {
    std::vector<std::string> sim;
    // What the gateway did and what the check reports are kept apart, because they differ: 'g'
    // becomes 'n' in answers, while 'x' and 'c' both become 'y', since a frame did arrive.
    std::string gateway;  // as predict() writes it
    std::string answers;
    int exitCode;
    std::string status;
  };
  // In "ygxy" the frame with impossible status bits still counts as an answer, so 3 of 4 polls are
  // answered, 75 %, while 'g' and 'x' together make 2 garbled. In "ycyy" nothing is counted as
  // garbled: all four frames are well formed, and the different set of controllers is reported as
  // a change, which warns.
  const std::vector<Case> cases = {
      {{"--present", "1,2", "--drop", "0.4"},
       "ynyy",
       "ynyy",
       1,
       "DEZ WARNING - 3/4 answered (75%), controllers 1,2 | answered=75%;100:;1:;0;100 "
       "polls=4;;;0 garbled=0;;;0 late=0;;;0"},
      {{"--present", "1,2", "--garble", "0.5"},
       "ygxy",
       "ynyy",
       1,
       "DEZ WARNING - 3/4 answered (75%), 2 garbled, controllers 1,2 | "
       "answered=75%;100:;1:;0;100 polls=4;;;0 garbled=2;;;0 late=0;;;0"},
      // A status word garbled into other controllers cannot be told from a change.
      {{"--present", "1,2", "--garble", "0.5"},
       "ycyy",
       "yyyy",
       1,
       "DEZ WARNING - 4/4 answered, controllers 1,2 (changed: 1,2 at first, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gateway);
    // The seed is searched with the very options the simulator is then started with. Other options
    // would use up the random numbers differently and give another pattern.
    const std::uint32_t seed = seedFor(c.sim, c.gateway);
    std::vector<std::string> args = c.sim;
    args.insert(args.end(), {"--seed", std::to_string(seed)});
    ASSERT_FALSE(startSim(args).empty());
    // As many polls as the pattern has letters; the predicted faults come at those positions.
    const ProgramRun run = line({"check", "--polls", std::to_string(c.answers.size())});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(answers(run.out), c.answers) << run.out << "the simulator:\n" << sim_->transcript();
    EXPECT_THAT(firstLine(run.out), StartsWith(c.status));
    if (c.gateway.find('c') == std::string::npos) {
      // A frame with impossible status bits yields no controllers, so it must not appear as a
      // change either; only the row with 'c' may say "changed".
      EXPECT_THAT(run.out, Not(HasSubstr("changed"))) << "only a change the bits allow";
    }
    if (c.gateway.find('g') != std::string::npos) {
      // The position is fixed: of the patterns above, the one with a 'g' has it at the second of
      // four polls.
      EXPECT_THAT(run.out, HasSubstr("poll 2/4  no answer  (garbled: 7 bytes, no reply frame)"));
    }
    if (c.gateway.find('x') != std::string::npos) {
      EXPECT_THAT(run.out, HasSubstr("  garbled: status bits beyond controller 14"));
    }
    sim_.reset();
  }
}

TEST_F(CheckPlugin, ALineThatTakesNoOutputFailsEveryPollsWrite) {
  const std::string pty = startSim({});
  ASSERT_FALSE(pty.empty());
  // Output stopped as by XOFF from the far end: the port takes no byte.
  const int held = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // O_NOCTTY keeps the device from becoming the test's controlling terminal, and O_NONBLOCK keeps
  // the open from waiting for a carrier. No lock is taken, so the check can still open the port.
  ASSERT_GE(held, 0);
  // TCOOFF acts on the terminal and not on this one descriptor, so it stops the check's output as
  // well. The descriptor stays open until the run is over.
  ASSERT_EQ(::tcflow(held, TCOOFF), 0);
  const ProgramRun run = line({"check", "--polls", "2"});
  ::close(held);
  // No request reached the gateway, so no poll was answered, and that is critical. The status line
  // names the stuck output so that the gateway is not blamed for its silence.
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("poll 2/2  no answer  (write failed: the port took no output in "
                                 "time)\n"));
  EXPECT_THAT(run.out, HasSubstr("\nline: the port held back its output at 2 polls"));
  EXPECT_THAT(firstLine(run.out), StartsWith("DEZ CRITICAL - 0/2 answered (0%), output stuck in "
                                             "the port"));
}

// ---- Time-out and signals ---------------------------------------------------------------------

TEST_F(CheckPlugin, TheCheckEndsItselfWithinItsTimeout) {
  struct Case {
    std::vector<std::string> sim;
    int exitCode;
    std::string status;
  };
  // Running out of time does not change the state by itself. The polls made so far are judged as
  // usual: all answered is OK, all silent is CRITICAL.
  const std::vector<Case> cases = {
      {{"--present", "1"}, 0, "DEZ OK - "},
      {{"--silent"}, 2, "DEZ CRITICAL - 0/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_FALSE(startSim(c.sim).empty());
    const Steady::time_point start = Steady::now();
    // Far more polls than fit into 3 s, so it is the time-out that ends the check and not the
    // number of polls.
    const ProgramRun run = line({"check", "--polls", "1000", "-t", "3"});
    const double took = secondsSince(start);
    // The measured time includes starting the process and reading its output, so the check has to
    // stop some way ahead of its limit.
    EXPECT_LT(took, 3.0) << "the check ends before its time-out";
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_THAT(firstLine(run.out), StartsWith(c.status));
    EXPECT_THAT(firstLine(run.out), HasSubstr(", timed out after 3 s |"));
    EXPECT_GE(answers(run.out).size(), 2u) << "the polls that fit";
    EXPECT_THAT(run.out, HasSubstr("\ntimed out after 3 s, after "));
    sim_.reset();
  }
}

TEST_F(CheckPlugin, ACheckHeldPastItsTimeoutIsEndedByItsAlarm) {
  ASSERT_FALSE(startSim({"--present", "1"}).empty());
  ChildProcess check(kLinePath, {"check", "--polls", "1000", "-t", "2"});
  // Waiting for the first poll makes sure that the check is running and holds the port before it
  // is stopped.
  ASSERT_TRUE(sim_->waitFor("poll #1")) << sim_->errors();
  // Stopped past its time-out, as by a machine that stalls: the alarm is due when it goes on.
  check.signal(SIGSTOP);
  // 2.5 s is longer than the time-out of 2 s even without the time that passed before the stop. A
  // timer of real time runs on while the process is stopped, and its signal is delivered once
  // SIGCONT lets the process run.
  std::this_thread::sleep_for(2500ms);
  const Steady::time_point resumed = Steady::now();
  check.signal(SIGCONT);
  // The alarm is handled and leads to a proper UNKNOWN. With the default action of SIGALRM the
  // process would have died without an exit code or a status line.
  EXPECT_EQ(check.exitCode(), 3);
  EXPECT_LT(secondsSince(resumed), 1.0) << "at once";
  // The regular expression covers all the output: one line, with none of the polls made before the
  // stop. The monitoring system must not find two verdicts.
  EXPECT_THAT(check.transcript(),
              ::testing::MatchesRegex("DEZ UNKNOWN - COM2 \\(/dev/pts/[0-9]+\\): the check did "
                                      "not end within its time-out of 2 s\n"));
  const ProgramRun again = line({"check", "--polls", "1", "-q"});
  EXPECT_EQ(again.exitCode, 0) << "the port was given back: " << again.out << again.err;
}

TEST_F(CheckPlugin, AnInterruptedCheckIsNeverOk) {
  struct Case {
    int signal;
    std::vector<std::string> sim;
    int exitCode;
    std::string status;
  };
  // An interruption turns OK and WARNING into UNKNOWN, since the polls that were left out might
  // have changed the result. The SIGHUP row has one silent poll and would otherwise be a warning.
  // A line without any answer is critical already and stays so.
  const std::vector<Case> cases = {
      {SIGTERM, {"--present", "1"}, 3, "DEZ UNKNOWN - "},
      {SIGINT, {"--present", "1"}, 3, "DEZ UNKNOWN - "},
      {SIGHUP, {"--present", "1", "--outage", "2:2"}, 3, "DEZ UNKNOWN - "},
      {SIGTERM, {"--silent"}, 2, "DEZ CRITICAL - 0/"},  // critical already
  };
  for (const Case& c : cases) {
    // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, so the expected texts
    // below add "SIG" themselves.
    SCOPED_TRACE(sigabbrev_np(c.signal));
    ASSERT_FALSE(startSim(c.sim).empty());
    ChildProcess check(kLinePath, {"check", "--polls", "1000"});
    // The signal is sent once the simulator has had the second request, so there are polls to
    // judge; an earlier one might find the check still starting.
    ASSERT_TRUE(sim_->waitFor("poll #2")) << sim_->errors();
    check.signal(c.signal);
    EXPECT_EQ(check.exitCode(), c.exitCode);
    const std::string out = check.transcript();
    EXPECT_THAT(firstLine(out), StartsWith(c.status));
    EXPECT_THAT(firstLine(out),
                HasSubstr(", interrupted by SIG" + std::string(sigabbrev_np(c.signal)) + " |"));
    EXPECT_THAT(out, HasSubstr("\nstopped by SIG" + std::string(sigabbrev_np(c.signal))));
    EXPECT_TRUE(sim_->waitFor("-- COM2 closed")) << "the port is given back";
    sim_.reset();
  }
}

// ---- Late replies, stale input, stops and limits ---------------------------------------------

// A gateway that answers after the read has ended: each poll's reply is heard in the wait
// after it and named late, with the time it came; none is credited to the next poll in no
// time (a 7-byte reply takes 17.5 ms on the line).
TEST_F(CheckPlugin, ALateGatewayIsLateAndWarningNeverAnsweredInNoTime) {
  // The one letter in the script serves for all the polls of both runs. The device is given by its
  // path, so the port map has no part in this test.
  ScriptedGateway gateway("l");
  const ProgramRun run = line({"check", "--device", gateway.slavePath(), "--polls", "4"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string status = firstLine(run.out);
  // Nothing was answered in time, yet the state is WARNING and not CRITICAL: the gateway is alive.
  // Its controllers come from the late frames, and reply=U says that there is no reply time to
  // report.
  EXPECT_THAT(status, StartsWith("DEZ WARNING - 0/4 answered (0%), 4 late, controllers 1,3,5 "
                                 "(from a late reply) | answered=0%;100:;1:;0;100 polls=4;;;0 "
                                 "garbled=0;;;0 late=4;;;0 controllers=3;;;0;14 reply=U;;;0"));
  EXPECT_THAT(run.out, Not(HasSubstr(" 0.0 ms")));
  int late = 0;
  for (const std::string& l : lines(run.out)) {
    std::smatch m;
    if (!std::regex_search(l, m, std::regex("late: the reply came ([0-9.]+) ms after the request")))
      continue;
    ++late;
    // No late reply may be reported as earlier than the gateway's own delay. A smaller number
    // would mean that the time was measured from the wrong request.
    EXPECT_GE(std::stod(m[1]), static_cast<double>(ScriptedGateway::kLateMs.count())) << l;
    // 0x0015 is 1 + 4 + 16, bits 0, 2 and 4, and so controllers 1, 3 and 5.
    EXPECT_THAT(l, HasSubstr("status 0x0015  controllers 1,3,5"));
  }
  EXPECT_EQ(late, 4) << run.out;
  EXPECT_THAT(run.out, HasSubstr(": 4 polls, 0 answered, 4 late, 0 unanswered, 0 garbled"));

  // In JSON the lateness has a field of its own: reply_ms stays null, so an average over it is not
  // distorted. Two late polls of two give 0.0 % answered but 100.0 % replied, and none counts as
  // unanswered.
  const ProgramRun json =
      line({"check", "--device", gateway.slavePath(), "--polls", "2", "--json"});
  EXPECT_EQ(json.exitCode, 1) << json.out;
  EXPECT_THAT(json.out, Not(HasSubstr("\"reply_ms\":0.0")));
  EXPECT_THAT(json.out, HasSubstr("\"answered\":false,\"late\":true,\"garbled\":false,"
                                  "\"reply_ms\":null,\"late_ms\":"));
  EXPECT_THAT(json.out, HasSubstr("\"answered\":0,\"answered_percent\":0.0,\"late\":2,"
                                  "\"replied_percent\":100.0,\"unanswered\":0,"));
}

// Bytes that come between polls, after the poll before has its reply, are thrown away and
// counted before the next request, never taken for the reply to it.
TEST_F(CheckPlugin, StrayInputIsEmptiedBeforeTheRequest) {
  // The first poll gets its reply with another seven bytes behind it, the second gets nothing.
  // Seven bytes are the size of a whole reply frame, so if they stayed in the input, poll 2 would
  // look answered at once.
  ScriptedGateway gateway("dn");
  const ProgramRun run = line({"check", "--device", gateway.slavePath(), "--polls", "2", "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("DEZ WARNING - 1/2 answered (50%), controllers 1,3,5 |"));
  EXPECT_THAT(run.out, HasSubstr("\"n\":2,"));
  // This is the record of poll 2: seven bytes drained before its request and none read after it.
  EXPECT_THAT(run.out, HasSubstr("\"bytes\":0,\"received\":\"\",\"drained\":7,"));
  EXPECT_THAT(run.out, Not(HasSubstr("\"reply_ms\":0.0")));
}

// A stop signal that comes while the last poll waits for its reply is seen before the
// verdict: the check was cut short, so it is not OK.
TEST_F(CheckPlugin, AStopDuringTheLastPollIsSeenBeforeTheVerdict) {
  ScriptedGateway gateway("S");
  ChildProcess check(kLinePath, {"check", "--device", gateway.slavePath(), "--polls", "1"});
  // The pid is known only after the check has been started, so the gateway is told afterwards whom
  // to signal.
  gateway.stopTarget = check.pid();
  EXPECT_EQ(check.exitCode(), 3);
  const std::string out = check.transcript();
  // The reply still counts, 1/1 answered, and alone it would give OK. The signal makes it UNKNOWN
  // although no further poll was left to do.
  EXPECT_THAT(firstLine(out), StartsWith("DEZ UNKNOWN - 1/1 answered, controllers 1,3,5, "
                                         "interrupted by SIGTERM |"));
  // One request shows that the signal arrived during the only poll and that the check did not poll
  // again to make up for it.
  EXPECT_EQ(gateway.requests(), 1);
}

// The time-out keeps its word: the first poll always starts, no later one in its last
// second.
TEST_F(CheckPlugin, TheTimeoutLetsThePollsThatFitStart) {
  ScriptedGateway gateway("y");
  const Steady::time_point start = Steady::now();
  // With a time-out of 1 s the whole run lies in its last second, so just the first poll may
  // start. A check that applied the rule to that poll too would end with nothing to judge.
  const ProgramRun run =
      line({"check", "--device", gateway.slavePath(), "--polls", "100", "-t", "1"});
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(answers(run.out), "y");
  EXPECT_THAT(firstLine(run.out), HasSubstr(", timed out after 1 s |"));
}

// ---- The port: held, missing, gone ------------------------------------------------------------

TEST_F(CheckPlugin, ASecondCheckWaitsForTheFirstWithinItsTimeout) {
  ASSERT_FALSE(startSim({"--present", "1"}).empty());
  ChildProcess first(kLinePath, {"check", "--polls", "8"});
  // The first check must have the port before the second starts. Otherwise the second might get
  // it, and the roles would be exchanged.
  ASSERT_TRUE(sim_->waitFor("poll #1")) << sim_->errors();

  // The first check's eight polls take longer than these 2 s, so the wait ends by the time-out.
  // UNKNOWN is right here: nothing was learnt about the line.
  const ProgramRun impatient = line({"check", "--polls", "1", "-t", "2"});
  EXPECT_EQ(impatient.exitCode, 3) << impatient.out << impatient.err;
  EXPECT_THAT(firstLine(impatient.out),
              ::testing::MatchesRegex("DEZ UNKNOWN - timed out after 2 s waiting for COM2 "
                                      "\\(/dev/pts/[0-9]+\\), held by " +
                                      std::string("brovik-line \\(pid ") +
                                      std::to_string(first.pid()) + "\\)"));
  // Said once: the time-out, not the refused open that started the wait as well.
  EXPECT_THAT(impatient.err, ::testing::MatchesRegex("brovik-line: timed out after 2 s waiting "
                                                     "for [^\n]*\n"));

  // This one has the default 30 s and so outlasts the first check. Its own time-out also covers
  // the wait for the port.
  const ProgramRun second = line({"check", "--polls", "2"});
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(answers(second.out), "yy");
  EXPECT_EQ(second.err, "") << "a port waited for and had is no failure to tell";
  // A wait that ended well is told in the details on standard output, with its length and the
  // holder's pid, and leaves the exit code at 0.
  EXPECT_THAT(second.out, ::testing::ContainsRegex("\nwaited [0-9]+\\.[0-9] s for the port, held "
                                                   "by brovik-line \\(pid " +
                                                   std::to_string(first.pid()) + "\\)\n"));
}

// Holds a device as another program does: its lock and the exclusive flag.
class HeldDevice {
 public:
  explicit HeldDevice(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    // LOCK_NB makes the constructor return at once if someone else has the lock; held() then tells
    // the test that its setup failed. locked_ also stays false when the open failed.
    if (fd_ >= 0) locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldDevice() {
    // Closing the descriptor releases the lock with it, so the device is held for exactly as long
    // as the object lives.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

TEST_F(CheckPlugin, APortHeldByAnotherProgramIsUnknownAtOnce) {
  const std::string pty = startSim({"--present", "1"});
  ASSERT_FALSE(pty.empty());
  const HeldDevice other(pty);
  ASSERT_TRUE(other.held());
  // The lock belongs to this test process, so its own pid is the one that the check must name as
  // the holder.
  const std::string holder = "(pid " + std::to_string(::getpid()) + ")";
  const Steady::time_point start = Steady::now();
  const ProgramRun held = line({"check"});
  // The check has its default 30 s here. Ending within 5 s shows that it did not wait, as it does
  // when the holder is another brovik-line check.
  EXPECT_LT(secondsSince(start), 5.0) << "no wait for a program other than a check";
  EXPECT_EQ(held.exitCode, 3) << held.out << held.err;
  EXPECT_THAT(held.out,
              StartsWith("DEZ UNKNOWN - COM2 (" + pty + ") is held by another program: "));
  EXPECT_THAT(firstLine(held.out), HasSubstr(holder));
  EXPECT_THAT(held.err, HasSubstr("held by another program: "));
  EXPECT_EQ(answers(held.out), "") << "no poll of a held line";
}

// The exclusive flag set by a program that takes no lock (this test, which has the device
// open as well): the holder is unknown, and no process that has the device open is named
// in its place.
TEST_F(CheckPlugin, APortHeldByItsExclusiveFlagAloneHasAnUnknownHolder) {
  const PtyPair pty;
  // The flag is set on the terminal itself and carries no process id, so there is nothing from
  // which the holder could be told.
  ASSERT_EQ(::ioctl(pty.slave(), TIOCEXCL), 0);
  const std::string held =
      "held by another program: the port's exclusive flag is set, holder unknown";
  const ProgramRun run = line({"check", "--device", pty.slaveName()});
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(held));
  EXPECT_THAT(run.err, HasSubstr(held));
  // The test process has the device open and could be found by a search of open files. Having it
  // open is no proof of having set the flag, so no pid may be printed.
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("(pid ")));

  const ProgramRun json = line({"check", "--device", pty.slaveName(), "--json"});
  EXPECT_EQ(json.exitCode, 3);
  EXPECT_THAT(json.out, HasSubstr(R"("error":{"kind":"held",)"));
  // The list is present but empty: a reader of the JSON can go through the holders without first
  // asking whether there is a list.
  EXPECT_THAT(json.out, HasSubstr(R"("holders":[]})"));
}

TEST_F(CheckPlugin, AMissingDeviceIsCriticalAndOtherOpenFailuresUnknown) {
  fs::create_directories(home_.portMap());
  // The link is made without a target, like a map entry whose adapter has been unplugged.
  fs::create_symlink(home_.root() / "unplugged", home_.portMap() / "COM6");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string status;
  };
  // A device that is not there means that the line is down, so CRITICAL. /dev/null is there but is
  // no terminal, which is a mistake in the setup and says nothing about the line, so UNKNOWN.
  const std::vector<Case> cases = {
      {{"check", "COM6"},
       2,
       "DEZ CRITICAL - COM6 (" + (home_.portMap() / "COM6").string() + "): the device map entry " +
           (home_.portMap() / "COM6").string() + " points to " +
           (home_.root() / "unplugged").string() + ", which does not exist"},
      {{"check", "--device", (home_.root() / "nothing").string()},
       2,
       "DEZ CRITICAL - " + (home_.root() / "nothing").string() + ": no such device"},
      {{"check", "--device", "/dev/null"},
       3,
       "DEZ UNKNOWN - /dev/null: not a serial port (terminal) device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun run = line(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // The whole output is compared: when the port could not be opened, there are no polls or
    // summary, just the status line.
    EXPECT_EQ(run.out, c.status + "\n");
    EXPECT_THAT(run.err, HasSubstr("brovik-line: "));
  }
}

// Each open failure is told once on standard error, under brovik-line's own name: not
// once more as the port layer's "brovik: ...".
// --view-only, for a monitoring agent beside the window: the port is never opened. The
// simulator tells every open of its line; a check that opens the port shows that it does.
TEST_F(CheckPlugin, AViewOnlyCheckNeverOpensThePort) {
  const std::string pty = startSim({"--present", "1"});
  ASSERT_FALSE(pty.empty());
  // No window runs in this test, so the check has no view to use. It must end as UNKNOWN instead
  // of falling back on opening the port itself.
  const ProgramRun viewOnly = line({"check", "--view-only", "--device", pty});
  EXPECT_EQ(viewOnly.exitCode, 3) << viewOnly.out << viewOnly.err;
  EXPECT_EQ(viewOnly.out, "DEZ UNKNOWN - " + pty +
                              ": no brovik window offers a view of the line, and --view-only "
                              "keeps the check from opening the port\n");
  // The counterpart: the same device without --view-only can be polled, so the refusal above was
  // not caused by the port. This run also leaves the one "opened" that the trace must have.
  const ProgramRun own = line({"check", "--device", pty, "--polls", "1"});
  EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
  ASSERT_TRUE(sim_->waitFor(" opened")) << "the simulator tells an open";
  const std::string trace = sim_->transcript();
  // The first and the last place of the text are the same only if it occurs once. The wait before
  // makes sure that it is there at all, as two failed searches would compare equal too.
  EXPECT_EQ(trace.find(" opened"), trace.rfind(" opened"))
      << "one open, the check's own: " << trace;

  // The device missing is the line down, as for a check that opens it.
  const std::string missing = (home_.root() / "unplugged").string();
  // Looking whether the device exists does not need an open, so a missing one is still told as
  // CRITICAL, with exit code 2.
  const ProgramRun gone = line({"check", "--view-only", "--json", "--device", missing});
  EXPECT_EQ(gone.exitCode, 2) << gone.out << gone.err;
  EXPECT_THAT(gone.out, HasSubstr(R"("error":{"kind":"missing","message":")" + missing +
                                  R"(: no such device")"));
}

TEST_F(CheckPlugin, EachOpenFailureIsToldOnceUnderItsOwnName) {
  fs::create_directories(home_.portMap());
  const fs::path entry = home_.portMap() / "COM6";
  const fs::path unplugged = home_.root() / "unplugged";
  const fs::path nothing = home_.root() / "nothing";
  fs::create_symlink(unplugged, entry);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"check", "COM6"},
       "brovik-line: COM6 (" + entry.string() + "): the device map entry " + entry.string() +
           " points to " + unplugged.string() + ", which does not exist\n"},
      {{"check", "--device", nothing.string()},
       "brovik-line: " + nothing.string() + ": no such device\n"},
      {{"check", "--device", "/dev/null"},
       "brovik-line: /dev/null: not a serial port (terminal) device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun run = line(c.args);
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    // Equality over all of standard error is what shows "once": a second line, or the same line
    // under another prefix, would fail it.
    EXPECT_EQ(run.err, c.err);
  }
}

// The adapter is pulled out during a check: the far end hangs up and the device's node
// goes, reached through the port map or through a stable name of its own.
TEST_F(CheckPlugin, ADeviceThatGoesAwayEndsTheCheckAtOnceAsDisconnected) {
  struct Case {
    const char* name;
    bool byName;  // --device through a link of its own, removed as udev removes it
  };
  for (const Case c : {Case{"through the port map", false}, Case{"by its stable name", true}}) {
    SCOPED_TRACE(c.name);
    const std::string pty = startSim({"--present", "1,2"});
    ASSERT_FALSE(pty.empty());
    // The form of a name under /dev/serial/by-id, which stays the same while the number of the
    // terminal may change each time the adapter is plugged in.
    const fs::path byId = home_.root() / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    if (c.byName) fs::create_symlink(pty, byId);
    ChildProcess check(
        kLinePath,
        c.byName ? std::vector<std::string>{"check", "--device", byId.string(), "--polls", "50"}
                 : std::vector<std::string>{"check", "--polls", "50"});
    // Three requests have arrived when the line is cut, so at least the first two polls have been
    // completed; the pattern below starts with "yy" for that reason.
    ASSERT_TRUE(sim_->waitFor("poll #3")) << sim_->errors();
    const Steady::time_point pulled = Steady::now();
    sim_->signal(SIGKILL);  // the pty's master goes: a hang-up, and /dev/pts/N with it
    if (c.byName) fs::remove(byId);
    EXPECT_EQ(check.exitCode(), 2);
    EXPECT_LT(secondsSince(pulled), 3.0) << "at once, not after the remaining polls";
    const std::string out = check.transcript();
    // With a stable name the label is the terminal that the link led to, not the link. The path
    // was resolved while the link existed, as it is gone by the time the message is made.
    const std::string label = c.byName ? pty : "COM2 (" + pty + ")";
    // Pulled after the simulator had the third poll: that poll goes unanswered or not,
    // the first poll after the far end is gone finds the device gone, and none follows.
    const std::string pattern = answers(out);
    EXPECT_THAT(pattern, ::testing::MatchesRegex("yyy?n?n")) << out;
    // The check may end at its third, fourth or fifth poll, so the expected numbers are taken from
    // the output. For "yyyn" they are poll 4 and 3/4 answered.
    const std::string polls = std::to_string(pattern.size());
    const std::string answered = std::to_string(std::count(pattern.begin(), pattern.end(), 'y'));
    EXPECT_THAT(firstLine(out),
                StartsWith("DEZ CRITICAL - disconnected at poll " + polls + ": " + label +
                           " is gone; " + answered + "/" + polls + " answered ("));
    EXPECT_THAT(firstLine(out), HasSubstr(", controllers 1,2 | answered="));
    const std::string last = lines(out)[pattern.size()];
    // The hang-up can be met at either step of a poll: writing the request fails with an
    // input/output error, or the read finds that the line was hung up. Both count as disconnected.
    EXPECT_THAT(last, ::testing::MatchesRegex(".*no answer  \\(disconnected: (write failed: "
                                              "Input/output error|read failed: the line hung "
                                              "up), the device is gone\\)"));
    EXPECT_THAT(last, HasSubstr("  poll " + std::to_string(pattern.size()) + "/50  "));
    EXPECT_THAT(out, HasSubstr("\nlink: down, disconnected at poll "));
    sim_.reset();
    // The killed simulator could not remove its own entry. It would otherwise still be there when
    // the next simulator maps COM2.
    fs::remove(home_.portMap() / "COM2");

    // Plugged back: the next check through the same name is OK.
    const std::string again = startSim({"--present", "1,2"});
    ASSERT_FALSE(again.empty());
    // As when the adapter is plugged back: the stable name returns and may lead to a terminal with
    // another number.
    if (c.byName) fs::create_symlink(again, byId);
    const ProgramRun next =
        line(c.byName ? std::vector<std::string>{"check", "--device", byId.string(), "--polls", "1",
                                                 "-q"}
                      : std::vector<std::string>{"check", "--polls", "1", "-q"});
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_THAT(next.out, StartsWith("DEZ OK - 1/1 answered, controllers 1,2 |"));
    sim_.reset();
    if (c.byName) fs::remove(byId);
    fs::remove(home_.portMap() / "COM2");
  }
}

TEST_F(CheckPlugin, APortMapThatCannotBeReadIsNamedAsTheCause) {
  // The service user runs with another user's HOME (root's, kept by a start from a root
  // shell), whose port map it may not read. The program runs from a folder open to all.
  TempHome programs;
  // A temporary folder is usually open to its owner alone, and the unprivileged user has to pass
  // through this one to start the program.
  ASSERT_EQ(::chmod(programs.root().c_str(), 0755), 0);
  const fs::path program = programs.root() / "brovik-line";
  // A copy and not a link, because the folder of the build may itself be closed to that user.
  fs::copy_file(kLinePath, program);
  const fs::path foreignHome = home_.root() / "root-home";
  fs::create_directories(foreignHome / ".config" / "brovik" / "ports");
  // As root the child becomes another user, whom mode 0700 keeps out. Without root the child still
  // owns the folder, so only mode 0 can refuse it.
  ASSERT_EQ(::chmod(foreignHome.c_str(), runningAsRoot() ? 0700 : 0), 0);
  // The function runs in the child. HOME points to the closed folder and XDG_CONFIG_HOME is
  // cleared so that it cannot lead elsewhere; standard output is joined to standard error, the
  // stream read back below. execv does not return on success, so 126 stands for a program that
  // could not be started.
  const ChildResult child = runUnprivileged([&] {
    ::setenv("HOME", foreignHome.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const char* argv[] = {"brovik-line", "check", "COM2", "--polls", "1", nullptr};
    ::execv(program.c_str(), const_cast<char**>(argv));
    return 126;
  });
  ::chmod(foreignHome.c_str(), 0700);
  // 125 comes from the helper when it could not change the user. Then the refusal was not tested,
  // and the texts below would mislead.
  ASSERT_NE(child.exitCode, 125) << "could not drop privileges";
  EXPECT_EQ(child.exitCode, 3) << child.errorOutput;
  // The message names the folder, the user and HOME, as the cause lies in the environment of the
  // service and not in the port.
  EXPECT_THAT(child.errorOutput, HasSubstr("DEZ UNKNOWN - COM2: the port map " +
                                           (foreignHome / ".config" / "brovik" / "ports").string() +
                                           " cannot be read by the user "));
  EXPECT_THAT(child.errorOutput, HasSubstr(": Permission denied (HOME is " + foreignHome.string()));
  EXPECT_THAT(child.errorOutput, Not(HasSubstr("dialout"))) << "not the device's group";
}

// ---- The command line, --json, check_dez ------------------------------------------------------

TEST_F(CheckPlugin, JsonIsOneDocumentInOneShapeWhateverHappened) {
  // Controller 3 alone is bit 2, so the status word is 4, as the script below expects. The outage
  // hits the simulator's second poll, which gives True, False, True in the first case.
  const std::string pty = startSim({"--present", "3", "--outage", "2:2"});
  ASSERT_FALSE(pty.empty());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
  };
  // The order counts, because the cases share one simulator. The first uses up its polls 1 to 3
  // with the silent one among them; the second case then gets poll 4, which is answered, and exits
  // with 0.
  const std::vector<Case> cases = {
      {"polled", {"check", "--polls", "3", "--json"}, 1},
      {"polled, quiet", {"check", "--polls", "1", "--json", "-q"}, 0},
      {"missing", {"check", "--device", (home_.root() / "none").string(), "--json"}, 2},
      {"usage", {"check", "--json", "-w", "x"}, 3},
  };
  std::string files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = line(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const fs::path file = home_.root() / (std::string(c.name) + ".json");
    std::ofstream(file) << run.out;
    // The names contain a comma and a space, as in "polled, quiet.json", so each path is quoted
    // for the shell.
    files += " '" + file.string() + "'";
  }
  {
    // The braces end the hold right after this run. It comes after the other cases, since a held
    // port would have made the polled ones UNKNOWN.
    const HeldDevice other(pty);
    const ProgramRun held = line({"check", "--json"});
    EXPECT_EQ(held.exitCode, 3);
    std::ofstream(home_.root() / "held.json") << held.out;
  }
  // Each output one ASCII JSON document with the same members; the polls and the verdict
  // where there were polls, the error where there was none.
  const std::string script =
      "import json,sys\n"
      "shape=['format','state','exit','status_line','port','device','thresholds','polls',\n"
      "       'summary','error','window','view_squatter','judged']\n"
      "docs={}\n"
      "for name in sys.argv[1:]:\n"
      "  text=open(name,'rb').read()\n"
      "  assert all(b<128 for b in text),name\n"
      "  assert text.count(b'\\n')==1 and text.endswith(b'\\n'),name\n"
      "  d=json.loads(text)\n"
      "  assert list(d)==shape,(name,list(d))\n"
      "  assert d['status_line'].startswith('DEZ '+d['state']+' - '),d\n"
      "  assert ['OK','WARNING','CRITICAL','UNKNOWN'].index(d['state'])==d['exit'],d\n"
      "  assert list(d['summary'])==list(docs[next(iter(docs))]['summary']) if docs else True\n"
      "  docs[name.rsplit('/',1)[1]]=d\n"
      "p=docs['polled.json']\n"
      "assert [x['answered'] for x in p['polls']]==[True,False,True],p\n"
      "assert p['polls'][0]['controllers']==[3] and p['polls'][0]['status']==4\n"
      "assert isinstance(p['polls'][0]['reply_ms'],float) and p['polls'][1]['reply_ms'] is None\n"
      "assert p['polls'][1]['read_ms']>=40 and p['polls'][1]['gap_ms'] is None,p\n"
      "assert p['polls'][0]['time'][10]=='T'\n"
      "s=p['summary']\n"
      "assert (p['state'],s['answered'],s['polls'],s['garbled'])==('WARNING',2,3,0),p\n"
      "assert p['port']=='COM2' and p['device'].startswith('/dev/pts/') and p['error'] is None\n"
      "assert len(docs['polled, quiet.json']['polls'])==1\n"
      "m=docs['missing.json']\n"
      "assert m['state']=='CRITICAL' and m['error']['kind']=='missing' and m['polls']==[],m\n"
      "u=docs['usage.json']\n"
      "assert u['error']['kind']=='usage' and u['port'] is None,u\n"
      "h=docs['held.json']\n"
      "assert h['error']['kind']=='held' and h['error']['holders'][0]['pid']>0,h\n";
  const fs::path scriptFile = home_.root() / "check.py";
  std::ofstream(scriptFile) << script;
  // The shell finds python3 through PATH. A failed assert ends Python with a nonzero exit code and
  // its values on standard error, which the expectation below prints.
  const ProgramRun parsed =
      runProgram("/bin/sh", {"-c", "python3 '" + scriptFile.string() + "'" + files + " '" +
                                       (home_.root() / "held.json").string() + "'"});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
}

TEST_F(CheckPlugin, UsageErrorsHelpAndVersionOfCheckItself) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Each value is just outside what is allowed: COM9, a time-out of 0, a range whose start 20 lies
  // above its end 10, and controller 15 where 14 is the last.
  const std::vector<Case> wrong = {
      {{"check", "COM9"}, "COM9 is not a port"},
      {{"check", "-t", "0"}, "--timeout needs a number of seconds from 1 to 3600"},
      {{"check", "-w", "20:10"}, "--warning 20:10 is no range"},
      {{"check", "-e", "15"}, "--expect needs controllers from 1 to 14"},
      {{"check", "--bogus"}, "unknown option --bogus"},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun run = line(c.args);
    // A wrong command line gives 3 under check, because a monitoring system would read 2 as
    // CRITICAL. The status line goes to standard output for the same reason, while the hint for a
    // person goes to standard error.
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(lines(run.out).size(), 1u) << run.out;
    EXPECT_THAT(run.out, StartsWith("DEZ UNKNOWN - check: " + c.says));
    EXPECT_THAT(run.err, HasSubstr("Try 'brovik-line check --help'"));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"bogus"}, {"map", "COM3"}, {"log", "--lines"}}) {
    // The first of these has no command at all, and "log --lines" lacks its number. Outside check
    // a wrong command line is exit code 2 with nothing on standard output.
    const ProgramRun run = line(args);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "") << "the other commands keep their exit codes";
  }
  for (const char* help : {"-h", "--help"}) {
    const ProgramRun run = line({"check", help});
    // Help that was asked for is a success, unlike the same check --help with an output that
    // cannot be written, which exits with 3.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out, StartsWith("Usage: brovik-line check [COMn | --device PATH]"));
  }
  for (const char* version : {"-V", "--version"}) {
    const ProgramRun run = line({"check", version});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out, ::testing::MatchesRegex("brovik-line [0-9]+\\.[0-9]+\n"));
  }
}

TEST_F(CheckPlugin, CheckDezIsTheCheckAlone) {
  ASSERT_FALSE(startSim({"--present", "2"}).empty());
  const fs::path plugin = home_.root() / "check_dez";
  // The same binary under another name: the program goes by the name it was started with, so a
  // link is enough to install the plugin.
  fs::create_symlink(kLinePath, plugin);
  const ProgramRun help = runProgram(plugin.string(), {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, StartsWith("Usage: check_dez [COMn | --device PATH]"));
  // The arguments follow directly, without the word check, as a monitoring system passes them to a
  // plugin.
  const ProgramRun run = runProgram(plugin.string(), {"COM2", "--polls", "1", "-e", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, StartsWith("DEZ OK - 1/1 answered, controllers 2 |"));
  // Under this name "check" is read as the port argument, and it is no port. The message and the
  // hint both use check_dez, the name that the user typed.
  const ProgramRun wrong = runProgram(plugin.string(), {"check"});
  EXPECT_EQ(wrong.exitCode, 3) << "no command word: the check's own arguments";
  EXPECT_THAT(wrong.err, StartsWith("check_dez: check: check is not a port"));
  EXPECT_THAT(wrong.err, HasSubstr("\nTry 'check_dez --help'.\n"));
}

}  // namespace
}  // namespace brovik::testing
