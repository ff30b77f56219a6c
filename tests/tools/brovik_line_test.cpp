// brovik-line run as a child process: check against dez-sim, ports on a fake tree, map
// and unmap, log on a Windows-1251 file, by their output and exit codes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/temp_home.h"
#include "dez_sim_core.h"
#include "fake_serial_tree.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "log/event_log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brovik::testing::ChildProcess;
using brovik::testing::ProgramRun;
using brovik::testing::TempHome;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both macros have to expand to string literals holding the paths of the two programs. kLine is
// also handed to posix_spawn, which does not search PATH, so a bare program name would not be
// found there.
const std::string kLine = BROVIK_LINE_PATH;
const std::string kSim = DEZ_SIM_PATH;

// The most memory a run of brovik-line may take in these tests, sanitizers included: far
// below the size of the files that they give it.
constexpr long kSmallPeakKiB = 64 * 1024;

// Cuts at each '\n' and keeps a last piece that has no newline, but a final newline adds no empty
// entry: "a\n\nb" gives "a", "", "b", while "a\n" gives only "a" and "" gives nothing. The check
// that --quiet prints exactly one line counts on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  // After a final newline start equals text.size(), so nothing is added here; only an unfinished
  // last line gets through.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Empty output gives "" because back() on an empty vector is undefined. The StartsWith and
// MatchesRegex checks then fail with a message instead of crashing the test program.
std::string lastLine(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? "" : all.back();
}

// For runs that end by themselves. Tests that send a signal, or act while the program is still
// running, use ChildProcess instead.
ProgramRun line(const std::vector<std::string>& args) {
  return brovik::testing::runProgram(kLine, args, 60s);
}

// A run of brovik-line with its standard output sent to a file, as by "> out".
struct RedirectedRun {
  std::optional<int> exitCode;  // nullopt when it was killed or did not end in time
  // Read back from the error file once the child has ended.
  std::string err;
  // In KiB, the unit in which Linux gives ru_maxrss. It stays 0 when the spawn failed, so an upper
  // limit on it means something only together with a check of exitCode.
  long peakKiB = 0;  // the most memory it took (resident)
};

// Starts the child with its three standard streams redirected, then polls wait4 until it ends or
// 60 seconds have passed. wait4 gives the usage of this one child; getrusage with RUSAGE_CHILDREN
// would give the largest peak among the children waited for so far, which would mix up the runs of
// one test.
RedirectedRun lineTo(const fs::path& out, const std::vector<std::string>& args,
                     const fs::path& errFile) {
  // The actions are carried out in the child, so the test's own streams stay as they are. O_TRUNC
  // matters for the error file, which the fixture uses again for each run: without it the tail of
  // a longer earlier message could remain.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::vector<std::string> argv{kLine};
  argv.insert(argv.end(), args.begin(), args.end());
  // cargv points into the strings of argv, so argv must not grow or go away before the spawn. The
  // array has to end with a null pointer, and its first entry is the program's own path by
  // convention.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  RedirectedRun run;
  // posix_spawn returns the error number instead of setting errno, so 0 means that it started. The
  // child gets the environment of the test process as it stands at this moment.
  const int spawned = ::posix_spawn(&pid, kLine.c_str(), &actions, nullptr, cargv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  const auto end = std::chrono::steady_clock::now() + 60s;
  // With WNOHANG, wait4 returns 0 as long as the child runs; once it has ended, the same call
  // reaps it and fills in status and usage. On a timeout the child is killed and then waited for
  // without WNOHANG, so no zombie is left.
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A child killed by a signal, including the SIGKILL above, has not exited in this sense.
  // exitCode then stays nullopt, which is equal to no expected code, so the caller's check fails.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.peakKiB = usage.ru_maxrss;
  // Opened only after the child has been reaped, so that its last messages are in the file.
  std::ifstream in(errFile);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

class BrovikLine : public ::testing::Test {
 protected:
  // Starts dez-sim on COMn and waits until it has mapped the port; the pty's path.
  std::string startSim(const std::vector<std::string>& args, int com = 2) {
    // The port is added after the test's own options, so tests pass only what the gateway should
    // do.
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--com", std::to_string(com)});
    // The new simulator is constructed before the assignment destroys the old one, so for a moment
    // two would run. Tests that start several on the same port therefore call sim_.reset() at the
    // end of each round.
    sim_ = std::make_unique<ChildProcess>(kSim, all);
    const auto started = sim_->waitFor("COM" + std::to_string(com) + " -> ");
    // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns
    // a string. The failure is recorded, and the empty result lets the caller stop with its own
    // ASSERT.
    EXPECT_TRUE(started) << sim_->errors();
    if (!started) return "";
    // The match holds iterators into the string inside started, not a copy of the text. It may
    // leave the lambda only because started lives in the enclosing function until the path has
    // been copied out.
    const std::smatch m = [&] {
      std::smatch match;
      static const std::regex pty("-> (/dev/pts/[0-9]+)");
      std::regex_search(*started, match, pty);
      return match;
    }();
    // A failed search leaves m empty, with size 0; a successful one has size 2, the whole match
    // and the path. Output without a /dev/pts path therefore gives "", as a failed start does.
    return m.size() > 1 ? m[1].str() : "";
  }

  // The poll lines of a check's output: 'y' answered, 'n' not.
  static std::string answers(const std::string& out) {
    std::string pattern;
    for (const std::string& l : lines(out)) {
      // The two spaces in front belong to the search: they come after the time stamp. A summary
      // such as "2 polls, 2 answered" does not match and adds no letter.
      if (l.find("  poll ") == std::string::npos) continue;
      pattern += l.find("  answered") != std::string::npos ? 'y' : 'n';
    }
    return pattern;
  }

  // This member hides the free function of the same name inside the tests, hence the :: in the
  // call. Each run overwrites the same "stderr" file, whose text has by then been copied into the
  // result.
  RedirectedRun lineTo(const fs::path& out, const std::vector<std::string>& args) {
    return ::lineTo(out, args, home_.root() / "stderr");
  }

  TempHome home_;
  // Declared after home_, so it is destroyed first, while home_ still exists. It is null until
  // startSim has been called.
  std::unique_ptr<ChildProcess> sim_;
};

// ---- check against the simulator -------------------------------------------------------------

TEST_F(BrovikLine, CheckAnAnsweringGateway) {
  ASSERT_FALSE(startSim({"--present", "1,2,3,5,8"}).empty());
  const ProgramRun run = line({"check", "COM2", "--polls", "3"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(answers(run.out), "yyy") << run.out;
  // The status word has bit n-1 set for controller n: 1, 2, 3, 5 and 8 give 1 + 2 + 4 + 16 + 128 =
  // 151, which is 0x0097. Times and reply delays differ from run to run, so only their form is
  // matched.
  EXPECT_THAT(run.out, ::testing::ContainsRegex(
                           "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  poll 1/3  answered  reply "
                           "[0-9]+\\.[0-9] ms  status 0x0097  controllers 1,2,3,5,8\n"));
  EXPECT_THAT(run.out, HasSubstr("\ncontrollers: 1,2,3,5,8\nlink: up at the end\n"));
  // MatchesRegex has to match the whole line, unlike ContainsRegex above. After the bar comes
  // performance data in the form monitoring plugins use, value;warn;crit;min;max: 3 answered, no
  // thresholds, and a range from 0 to 3.
  EXPECT_THAT(lastLine(run.out),
              ::testing::MatchesRegex("DEZ OK - 3/3 answered, controllers 1,2,3,5,8 \\| "
                                      "answered=3;;;0;3 reply=[0-9]+\\.[0-9]ms"));
  EXPECT_EQ(run.err, "");
  // The simulator's own message shows that the port was closed, which the output of brovik-line
  // alone could not prove.
  EXPECT_TRUE(sim_->waitFor("-- COM2 closed")) << "the port is given back";
}

// One missed poll is a warning wherever it falls, even at the end (yyyn). Two in a row at the end
// (yynn) are critical, as is no answer at all. An outage of 3:4 covers polls 3 to 4 counted from
// 1, both included.
TEST_F(BrovikLine, CheckExitCodesFollowWhatTheGatewayDid) {
  struct Case {
    std::vector<std::string> sim;
    int polls;
    std::string answers;
    int exitCode;
    // Only the beginning of the status line, since what follows may hold measured times.
    std::string status;
  };
  const std::vector<Case> cases = {
      {{"--silent"}, 2, "nn", 2, "DEZ CRITICAL - 0/2 answered |"},
      {{"--outage", "2:2"}, 4, "ynyy", 1, "DEZ WARNING - 3/4 answered, controllers none |"},
      {{"--outage", "4:4"}, 4, "yyyn", 1, "DEZ WARNING - 3/4 answered"},
      {{"--outage", "3:4"}, 4, "yynn", 2, "DEZ CRITICAL - 2/4 answered, the last 2 unanswered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sim));
    ASSERT_FALSE(startSim(c.sim).empty());
    const ProgramRun run = line({"check", "--polls", std::to_string(c.polls)});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(answers(run.out), c.answers) << run.out;
    EXPECT_THAT(lastLine(run.out), StartsWith(c.status));
    // Ends this simulator before the next round starts another on the same port.
    sim_.reset();
  }
}

// The simulator's answers to the first polls under its options, as the check will see
// them: 'y' a reply with the status word, 'c' a reply whose status word was garbled,
// 'g' a reply garbled past finding, 'n' none.
std::string predict(const std::vector<std::string>& args, std::uint32_t seed, int polls) {
  // The options go through the simulator's own parser and responder, so the forecast has no second
  // copy of their rules to keep in step.
  const brovik::sim::ParseResult parsed = brovik::sim::parseOptions(args);
  // One responder serves the whole run of polls. A new one inside the loop would start from the
  // seed each time and give the first poll's answer again and again.
  brovik::sim::Responder responder(parsed.options, seed);
  std::string pattern;
  for (int i = 0; i < polls; ++i) {
    const brovik::sim::Answer answer = responder.onPoll();
    if (!answer.answered()) {
      pattern += 'n';
      continue;
    }
    // A fresh state for each reply, so nothing found in an earlier one carries over. silentPolls
    // is set to 1 first because a new state could hold 0 already; a 0 after Nastrojka then shows
    // that it found a reply. The reply must fit into replyBuffer, as std::copy checks no bounds.
    brovik::LinkState state;
    state.silentPolls = 1;
    std::copy(answer.reply.begin(), answer.reply.end(), state.replyBuffer.begin());
    brovik::Nastrojka(state);
    if (state.silentPolls != 0)
      pattern += 'g';
    else
      pattern += state.statusWord == parsed.options.status ? 'y' : 'c';
  }
  return pattern;
}

// A seed under which the simulator answers the first polls as wanted.
std::uint32_t seedFor(const std::vector<std::string>& args, const std::string& wanted) {
  // Seeds are tried in order from 1, so the same options and pattern give the same seed on each
  // run, and the test does not vary by chance.
  for (std::uint32_t seed = 1; seed < 100000; ++seed) {
    if (predict(args, seed, static_cast<int>(wanted.size())) == wanted) return seed;
  }
  // The failure is recorded but the test goes on, since a function with a result cannot use FAIL.
  // The 0 returned is a seed the loop does not try.
  ADD_FAILURE() << "no seed gives " << wanted;
  return 0;
}

// The check tells less apart than predict() does: 'y' and 'c' both count as answered, 'g' and 'n'
// both as unanswered. So the gateway pattern "ygcy" must appear as "ynyy" in the report.
TEST_F(BrovikLine, CheckSeesDroppedAndGarbledReplies) {
  struct Case {
    std::vector<std::string> sim;
    std::string gateway;  // as predict() writes it
    std::string answers;
    int exitCode;
    // The second case stops after "1,2 at first, " because the controllers that a garbled status
    // word seems to show depend on the seed.
    std::string status;
  };
  const std::vector<Case> cases = {
      {{"--present", "1,2", "--drop", "0.4"}, "ynyy", "ynyy", 1, "DEZ WARNING - 3/4 answered"},
      {{"--present", "1,2", "--garble", "0.5"},
       "ygcy",
       "ynyy",
       1,
       "DEZ WARNING - 3/4 answered, controllers 1,2 (changed: 1,2 at first, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gateway);
    const std::uint32_t seed = seedFor(c.sim, c.gateway);
    std::vector<std::string> args = c.sim;
    // The seed found by the forecast is given to the real simulator, which must then drop or
    // garble the same polls. This holds as long as --seed reaches its responder unchanged.
    args.insert(args.end(), {"--seed", std::to_string(seed)});
    ASSERT_FALSE(startSim(args).empty());
    const ProgramRun run = line({"check", "--polls", std::to_string(c.answers.size())});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(answers(run.out), c.answers) << run.out;
    EXPECT_THAT(lastLine(run.out), StartsWith(c.status));
    // The text names poll 2/4 because 'g' stands second in "ygcy"; a new case with it elsewhere
    // needs its own text. The 7 bytes show that something was received, which sets this apart from
    // silence.
    if (c.gateway.find('g') != std::string::npos) {
      EXPECT_THAT(run.out, HasSubstr("poll 2/4  no answer  (7 bytes, no reply frame)"));
    }
    sim_.reset();
  }
}

TEST_F(BrovikLine, ALineThatTakesNoOutputFailsEveryPollsWrite) {
  const std::string pty = startSim({});
  ASSERT_FALSE(pty.empty());
  // Output stopped as by XOFF from the far end: the port takes no byte.
  const int held = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // The test opens the port a second time and keeps it open through the run. Stopped output is a
  // state of the terminal, not of one descriptor, so a TCOOFF given here also holds back what
  // brovik-line writes.
  ASSERT_GE(held, 0);
  ASSERT_EQ(::tcflow(held, TCOOFF), 0);
  const ProgramRun run = line({"check", "--polls", "2"});
  ::close(held);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  // The reason matters as much as the missing answer: a write that fails points to the port,
  // whereas a silent gateway would also give 0/2 and exit code 2.
  EXPECT_THAT(run.out, HasSubstr("poll 2/2  no answer  (write failed: the port took no output in "
                                 "time)\n"));
  EXPECT_THAT(run.out, HasSubstr("\nline: the port held back its output at 2 polls"));
  EXPECT_THAT(lastLine(run.out),
              StartsWith("DEZ CRITICAL - 0/2 answered, output stuck in the port"));
}

// The outage takes only poll 2, so the script expects True, False, True and a WARNING with 2 of 3.
// Controller 3 alone sets bit 2, hence the status 4. A missed poll has null for its reply time,
// not 0.
TEST_F(BrovikLine, CheckWritesJsonLinesThatParse) {
  ASSERT_FALSE(startSim({"--present", "3", "--outage", "2:2"}).empty());
  const ProgramRun run = line({"check", "--polls", "3", "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const fs::path file = home_.root() / "check.jsonl";
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before Python opens it. The script file below is written in the same way.
  std::ofstream(file) << run.out;
  // Every line an ASCII JSON object; the polls, then the summary with the verdict.
  const std::string script =
      "import json,sys\n"
      "text=open(sys.argv[1],'rb').read()\n"
      "assert all(b<128 for b in text)\n"
      "objs=[json.loads(l) for l in text.decode().splitlines()]\n"
      "assert [o['type'] for o in objs]==['poll']*3+['summary'],objs\n"
      "assert [o['answered'] for o in objs[:3]]==[True,False,True]\n"
      "assert objs[0]['controllers']==[3] and objs[0]['status']==4\n"
      "assert isinstance(objs[0]['reply_ms'],float) and objs[1]['reply_ms'] is None\n"
      "assert objs[0]['time'][10]=='T'\n"
      "s=objs[3]\n"
      "assert (s['state'],s['exit'],s['answered'],s['polls'])==('WARNING',1,2,3),s\n"
      "assert s['port']=='COM2' and s['device'].startswith('/dev/pts/')\n";
  const fs::path scriptFile = home_.root() / "check.py";
  std::ofstream(scriptFile) << script;
  // env looks up python3 in PATH, so the test needs it installed. A failed assert ends Python with
  // exit code 1 and a trace on its error output, which the message below passes on.
  const ProgramRun parsed =
      brovik::testing::runProgram("/usr/bin/env", {"python3", scriptFile.string(), file.string()});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << run.out;
}

TEST_F(BrovikLine, AHeldPortIsReportedWithItsHolderAndCtrlCEndsACheckWithItsSummary) {
  ASSERT_FALSE(startSim({"--present", "1"}).empty());
  // So many polls that this check is still running, and still holds the port, during the runs that
  // follow.
  ChildProcess first(kLine, {"check", "--polls", "1000"});
  // A first poll line proves that the port is open and taken. Without this wait the second check
  // could get there first and find the port free.
  ASSERT_TRUE(first.waitFor("poll 1/1000")) << first.errors();

  const ProgramRun held = line({"check"});
  // A held port says nothing about the gateway, so the code is 3 (unknown) and not 2, which would
  // raise an alarm for a dead line.
  EXPECT_EQ(held.exitCode, 3) << held.out << held.err;
  const std::string holder = "brovik-line (pid " + std::to_string(first.pid()) + ")";
  EXPECT_THAT(held.out, StartsWith("DEZ UNKNOWN - COM2 (/dev/pts/"));
  EXPECT_THAT(held.out, HasSubstr("held by another program: " + holder));
  EXPECT_THAT(held.err, HasSubstr("held by another program: " + holder));
  EXPECT_EQ(answers(held.out), "") << "no poll of a dead line";

  const ProgramRun heldJson = line({"check", "--json"});
  EXPECT_EQ(heldJson.exitCode, 3);
  EXPECT_THAT(heldJson.out, HasSubstr(R"("type":"error")"));
  EXPECT_THAT(heldJson.out, HasSubstr(R"("error":"held")"));
  EXPECT_THAT(heldJson.out, HasSubstr(R"("holders":[{"pid":)" + std::to_string(first.pid()) +
                                      R"(,"command":"brovik-line"}])"));
  EXPECT_THAT(heldJson.out, HasSubstr(R"("state":"UNKNOWN","exit":3})"));

  // SIGINT is what Ctrl-C sends. The check must still print its summary and exit by its verdict,
  // here 0, instead of dying from the signal.
  first.signal(SIGINT);
  EXPECT_EQ(first.exitCode(), 0) << "every poll so far was answered";
  // Taken after exitCode(), so that the summary written at the end is in it. The number of polls
  // done by then varies, which is why the checks below give no count.
  const std::string out = first.transcript();
  EXPECT_THAT(out, HasSubstr("stopped by a signal after "));
  EXPECT_THAT(lastLine(out), StartsWith("DEZ OK - "));
  EXPECT_THAT(lastLine(out), HasSubstr(", interrupted |"));

  const ProgramRun again = line({"check", "--polls", "1", "--quiet"});
  EXPECT_EQ(again.exitCode, 0) << "the port was given back: " << again.out << again.err;
  EXPECT_EQ(lines(again.out).size(), 1u) << "the status line alone: " << again.out;
  EXPECT_THAT(again.out, StartsWith("DEZ OK - 1/1 answered, controllers 1 |"));
}

// The exclusive flag set by a program that takes no lock (this test, which has the device
// open as well): the holder is unknown, and no process that has the device open is named
// in its place.
TEST_F(BrovikLine, APortHeldByItsExclusiveFlagAloneHasAnUnknownHolder) {
  const brovik::testing::PtyPair pty;
  // TIOCEXCL makes Linux refuse further opens of this terminal with EBUSY, except to privileged
  // processes. It leaves no record of who set it, so there is no pid to report.
  ASSERT_EQ(::ioctl(pty.slave(), TIOCEXCL), 0);
  const std::string held =
      "held by another program: the port's exclusive flag is set, holder unknown";
  const ProgramRun run = line({"check", "--device", pty.slaveName()});
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  // The message is wanted on both streams: standard output for a monitoring system that reads the
  // status line, standard error for a person at a terminal.
  EXPECT_THAT(run.out, HasSubstr(held));
  EXPECT_THAT(run.err, HasSubstr(held));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("(pid ")));

  const ProgramRun json = line({"check", "--device", pty.slaveName(), "--json"});
  EXPECT_EQ(json.exitCode, 3);
  EXPECT_THAT(json.out, HasSubstr(R"("error":"held")"));
  // An unknown holder is an empty list, so a reader of the JSON finds the same field as with a
  // known one.
  EXPECT_THAT(json.out, HasSubstr(R"("holders":[])"));
}

TEST_F(BrovikLine, SigtermDuringASilentLineGivesTheVerdictSoFar) {
  ASSERT_FALSE(startSim({"--silent"}).empty());
  ChildProcess check(kLine, {"check", "--polls", "1000"});
  // By this line two polls have gone unanswered, so the verdict at the signal has to be critical.
  // The total depends on when the signal arrives, hence only "0/" below.
  ASSERT_TRUE(check.waitFor("poll 2/1000")) << check.errors();
  check.signal(SIGTERM);
  EXPECT_EQ(check.exitCode(), 2);
  EXPECT_THAT(lastLine(check.transcript()), StartsWith("DEZ CRITICAL - 0/"));
}

TEST_F(BrovikLine, MissingDevicesAndBrokenEntriesAreUnknownNotADeadLine) {
  fs::create_directories(home_.portMap());
  // The target is left missing on purpose; a symbolic link can be made without one. This is what
  // the entry of an unplugged adapter looks like.
  fs::create_symlink(home_.root() / "unplugged", home_.portMap() / "COM6");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"check", "COM6"},
       "the device map entry " + (home_.portMap() / "COM6").string() + " points to " +
           (home_.root() / "unplugged").string() + ", which does not exist"},
      {{"check", "--device", (home_.root() / "nothing").string()}, "no such device"},
      {{"check", "--device", "/dev/null"}, "not a serial port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramRun run = line(c.args);
    // Code 3 keeps a wrong setup apart from a gateway that does not answer, which is 2. The
    // /dev/null case opens without trouble but is no terminal, so opening alone cannot be the test
    // for a serial port.
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_THAT(run.out, StartsWith("DEZ UNKNOWN - "));
    EXPECT_THAT(run.out, HasSubstr(c.message));
    EXPECT_THAT(run.err, HasSubstr("brovik-line: "));
  }
}

TEST_F(BrovikLine, CheckOpensADeviceByItsPathWithoutAPortMap) {
  const std::string pty = startSim({"--present", "14"});
  ASSERT_FALSE(pty.empty());
  // The monitoring user's own home, with no port map in it.
  TempHome monitoring;
  const ProgramRun run = line({"check", "--device", pty, "--polls", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Opened by --device, the port has no COM name to show, so the summary carries the path itself.
  EXPECT_THAT(run.out, HasSubstr("\n" + pty + ": 2 polls, 2 answered, 0 unanswered\n"));
  EXPECT_THAT(lastLine(run.out), StartsWith("DEZ OK - 2/2 answered, controllers 14 |"));
}

// For a check, 2 would read as CRITICAL, so a mistyped port ends with 3 and a status line on
// standard output. The other commands use 2, the usual code for wrong usage, and leave standard
// output empty.
TEST_F(BrovikLine, UsageErrorsOfACheckAreUnknownAndOthersAreTwo) {
  const ProgramRun check = line({"check", "COM9"});
  EXPECT_EQ(check.exitCode, 3);
  EXPECT_THAT(check.err, HasSubstr("COM9 is not a port"));
  EXPECT_THAT(check.out, StartsWith("DEZ UNKNOWN - "));
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it could not supply one. That first element is also a case of its own, a run
  // with no arguments.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"bogus"},
                                               {"map", "COM3"},
                                               {"log", "--lines"},
                                               // a port out of COM1..COM8, as the help says
                                               {"map", "COM0", "/dev/null"},
                                               {"map", "COM9", "/dev/null"},
                                               {"map", "COM2x", "/dev/null"},
                                               {"unmap", "COM9"}}) {
    const ProgramRun run = line(args);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("Try 'brovik-line --help'"));
  }
  const ProgramRun help = line({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: brovik-line"));
  const ProgramRun version = line({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_THAT(version.out, StartsWith("brovik-line "));
}

// ---- ports, map, unmap ------------------------------------------------------------------------

TEST_F(BrovikLine, PortsListsTheMapAndTheDevicesOfAFakeTree) {
  brovik::testing::FakeSerialTree tree(home_.root() / "fake");
  fs::create_directories(home_.portMap());
  // The links name the plain /dev paths and not their places in the fake tree. The listing has to
  // show those same names, whatever devices the machine itself has.
  fs::create_symlink("/dev/ttyUSB0", home_.portMap() / "COM3");
  fs::create_symlink("/dev/ttyACM0", home_.portMap() / "COM2");
  const ProgramRun run = line(
      {"ports", "--sysfs-root", tree.sysRoot().string(), "--dev-root", tree.devRoot().string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The spaces between the columns are part of the match, so a change of column widths in the
  // program means a change here and in the pseudo-terminal test.
  EXPECT_THAT(run.out, HasSubstr("COM3  yes     yes  yes     yes   map: /dev/ttyUSB0"));
  EXPECT_THAT(run.out, HasSubstr("(USB ftdi_sio 0403:6001 serial A1B2C3"));
  EXPECT_THAT(run.out, HasSubstr("/dev/ttyUSB1   USB ch341-uart 1a86:7523"));
  EXPECT_THAT(run.out, HasSubstr("Ports without a UART behind them (type 0): ttyS1"));
}

TEST_F(BrovikLine, PortsShowsTheSimulatorsPseudoTerminal) {
  const std::string pty = startSim({});
  ASSERT_FALSE(pty.empty());
  const ProgramRun run = line({"ports"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out,
              HasSubstr("COM2  yes     yes  no      yes   map: " + pty + " (pseudo-terminal)\n"));
}

TEST_F(BrovikLine, MapAndUnmapThroughThePortMap) {
  // The simulator sits on COM7, which leaves COM3 and COM4 free for the steps, and its terminal is
  // a device that map accepts.
  const std::string pty = startSim({}, 7);  // a character device to map
  ASSERT_FALSE(pty.empty());
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  };
  // Each step works on what the one before left, so their order matters. The same target a second
  // time is still refused without --force, and the replaced entry then points to /dev/null, which
  // is what unmap reports. Without an entry COM3 falls back to /dev/ttyS2, one number lower.
  const std::vector<Step> steps = {
      {{"map", "COM3", pty}, 0, "COM3 -> " + pty},
      {{"map", "COM3", pty}, 1, "COM3 is already mapped to " + pty},
      {{"map", "COM3", "/dev/null", "--force"}, 0, "(replaced -> " + pty + ")"},
      {{"map", "COM4", (home_.root() / "later").string()}, 1, "does not exist"},
      {{"unmap", "COM3"}, 0, "COM3 unmapped (was -> /dev/null); it is /dev/ttyS2 again"},
      {{"unmap", "COM3"}, 1, "COM3 has no map entry"},
      {{"map", "COM3"}, 2, "needs a port and a device"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    const ProgramRun run = line(s.args);
    EXPECT_EQ(run.exitCode, s.exitCode) << run.out << run.err;
    // The streams are joined because successes and errors share one table; which stream a message
    // uses is not tested here.
    EXPECT_THAT(run.out + run.err, HasSubstr(s.says));
  }
  // symlink_status looks at the link itself. A plain exists() follows it and would call a leftover
  // link to a missing device gone, and the refused map of COM4 could have left just such a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM3")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM4")));
}

// ---- log ------------------------------------------------------------------------------------

TEST_F(BrovikLine, LogPrintsTheWindows1251LogAsUtf8) {
  brovik::EventLogFile log(home_.logPath());
  // The five numbers come out as "5-3, 9:7:4", without leading zeros. The last argument is the COM
  // port, which appears in the polling and link records but not in those for loading and closing.
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 7, 10}, 2);
  log.WriteLogRecord(brovik::LogEvent::LinkEstablished, {5, 3, 9, 7, 11}, 2);
  log.WriteLogRecord(brovik::LogEvent::ProgramClosed, {5, 3, 9, 8, 41}, 2);
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {6, 3, 10, 0, 0}, 2);

  const ProgramRun all = line({"log"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  // Compared as a whole, so the order, the spaces and the conversion are checked together. The
  // dotted line stands before each loading record, here twice.
  EXPECT_EQ(all.out,
            "                ...\n"
            "5-3, 9:7:4, Загрузка программы Brovik\n"
            "5-3, 9:7:10,  Передача  импульсов включена, СОМ порт № 2\n"
            "5-3, 9:7:11,  Связь установлена, СОМ порт № 2\n"
            "5-3, 9:8:41, Закрытие программы Brovik\n"
            "                ...\n"
            "6-3, 10:0:0, Загрузка программы Brovik\n");

  // -n counts records, not lines: two records give three lines here, because the dotted line comes
  // along with the loading record.
  const ProgramRun last = line({"log", "-n", "2"});
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(last.out,
            "5-3, 9:8:41, Закрытие программы Brovik\n"
            "                ...\n"
            "6-3, 10:0:0, Загрузка программы Brovik\n");

  const ProgramRun other = line({"log", "--file", (home_.root() / "none.txt").string()});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_THAT(other.err, HasSubstr("no log at"));
}

TEST_F(BrovikLine, LogFollowsNewRecordsUntilStopped) {
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  // The dotted line is expected before the record although -n is 1, as the transcript at the end
  // of the test shows.
  ChildProcess follow(kLine, {"log", "--follow", "-n", "1"});
  ASSERT_TRUE(follow.waitFor("5-3, 9:7:4, Загрузка программы Brovik")) << follow.errors();
  // Written only after the first record has been seen, so this one must come from following the
  // file and not from the first read of it.
  log.WriteLogRecord(brovik::LogEvent::LinkLost, {5, 3, 9, 7, 52}, 4);
  EXPECT_TRUE(follow.waitFor("5-3, 9:7:52,  Чего-то связь пропала, СОМ порт № 4"));
  // The log removed and begun anew, as when someone clears it.
  fs::remove(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::ProgramClosed, {5, 3, 9, 8, 41}, 4);
  EXPECT_TRUE(follow.waitFor("5-3, 9:8:41, Закрытие программы Brovik"));
  follow.signal(SIGTERM);
  EXPECT_EQ(follow.exitCode(), 0);
  const std::string out = follow.transcript();
  EXPECT_EQ(out,
            "                ...\n"
            "5-3, 9:7:4, Загрузка программы Brovik\n"
            "5-3, 9:7:52,  Чего-то связь пропала, СОМ порт № 4\n"
            "5-3, 9:8:41, Закрытие программы Brovik\n")
      << "each record once, no empty lines";
}

// Output that cannot be written fails every command, as the GNU tools do: "write error",
// exit code 1 (3 for a check, whose verdict the monitoring system then lacks).
TEST_F(BrovikLine, OutputThatCannotBeWrittenIsAWriteError) {
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  const std::string pty = startSim({});
  ASSERT_FALSE(pty.empty());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // unmap comes after map so that there is an entry to remove; otherwise it would fail for that
  // reason and not for the write. log --follow has to end by itself: if it kept waiting, it would
  // be killed after 60 seconds and have no exit code.
  const std::vector<Case> cases = {
      {{"--help"}, 1},           {{"--version"}, 1},       {{"log"}, 1},
      {{"log", "-n", "1"}, 1},   {{"log", "--follow"}, 1}, {{"ports"}, 1},
      {{"map", "COM3", pty}, 1}, {{"unmap", "COM3"}, 1},   {{"check", "COM2", "--polls", "1"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Opening /dev/full works and each write to it fails with ENOSPC, so the failure comes from
    // the output and not from the start of the program.
    const RedirectedRun run = lineTo("/dev/full", c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Exit code 1 has other causes too, such as a missing map entry, so the message has to confirm
    // which one it was.
    EXPECT_THAT(run.err, HasSubstr("brovik-line: write error"));
  }
  const RedirectedRun log1 = lineTo("/dev/full", {"log"});
  EXPECT_THAT(log1.err, HasSubstr("brovik-line: write error: No space left on device\n"));
}

// ---- ports and check on the same map entries ------------------------------------------------

TEST_F(BrovikLine, PortsAndCheckAgreeOnMapEntriesThatAreNoLinkToADevice) {
  fs::create_directories(home_.portMap());
  const fs::path map = home_.portMap();
  fs::create_directory(map / "COM3");
  std::ofstream(map / "COM4") << "not a device";
  fs::create_symlink(map / "COM5", map / "COM6");  // COM5 -> COM6 -> COM5
  fs::create_symlink(map / "COM6", map / "COM5");
  // One listing serves the three cases, hence the ASSERT after it: without a good listing none of
  // the rows below would mean anything.
  const ProgramRun ports = line({"ports"});
  ASSERT_EQ(ports.exitCode, 0) << ports.err;
  struct Case {
    std::string port;
    std::string portsSays;
    std::string checkSays;
  };
  // For the loop, ports names COM6, the target of the COM5 link, while check below names the COM5
  // entry itself.
  const std::vector<Case> cases = {
      {"COM3", "map: " + (map / "COM3").string() + " (the map entry is a folder, not a link",
       "Is a directory"},
      {"COM4", "map: " + (map / "COM4").string() + " (the map entry is a regular file, not a link",
       "not a serial port"},
      {"COM5", "map: " + (map / "COM6").string() + " (a loop of symbolic links",
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // Stays empty when the port has no row; the first check below then fails and prints the whole
    // listing.
    std::string row;
    for (const std::string& l : lines(ports.out)) {
      // The name has to open the line and be followed by a space, so a row that merely mentions
      // the entry in its path is not taken for it.
      if (l.starts_with(c.port + " ")) row = l;
    }
    EXPECT_THAT(row, HasSubstr(c.portsSays)) << ports.out;
    EXPECT_THAT(row, ::testing::Not(HasSubstr("/dev/ttyS"))) << "the entry, not the default";
    EXPECT_THAT(row, ::testing::Not(HasSubstr("missing")));
    const ProgramRun check = line({"check", c.port, "--polls", "1"});
    EXPECT_EQ(check.exitCode, 3) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr(c.port + " (" + (map / c.port).string() + ")"));
    EXPECT_THAT(check.out, HasSubstr(c.checkSays));
  }
}

// ---- log: what it cannot read, what it must not read --------------------------------------

TEST_F(BrovikLine, LogReadErrorsAreSaidWithTheFileAndMemoryStaysSmall) {
  const fs::path folder = home_.root() / "folder";
  fs::create_directory(folder);
  const fs::path longLine = home_.root() / "long.txt";
  // The long line has 65 * 1024 = 66560 bytes, 1024 more than the 64 KiB limit (65536). It lies
  // between two good records, so reading forwards and reading back for -n 3 both run into it.
  std::ofstream(longLine, std::ios::binary) << "5-3, 9:7:4, a\r\n"
                                            << std::string(65 * 1024, 'x') << "\r\n5-3, 9:7:5, b";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string tooLong = " holds a line longer than 64 KiB, which is no log record";
  // /dev/zero never ends and has no line break, so a reader without a limit on line length would
  // grow until it was killed. Reading /proc/self/mem from its start fails with EIO because nothing
  // is mapped at address 0.
  const std::vector<Case> cases = {
      {{"--file", "/proc/self/mem"}, "cannot read /proc/self/mem: Input/output error"},
      {{"--file", "/dev/zero"}, "/dev/zero" + tooLong},
      {{"--file", "/dev/zero", "-n", "2"}, "/dev/zero" + tooLong},
      {{"--file", "/dev/zero", "--follow"}, "/dev/zero" + tooLong},
      {{"--file", longLine.string()}, longLine.string() + tooLong},
      {{"--file", longLine.string(), "-n", "3"}, longLine.string() + tooLong},
      {{"--file", folder.string()}, folder.string() + " is a folder, not a log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Sent to /dev/null because records before the fault may be printed already; only the error,
    // the code and the memory count here.
    const RedirectedRun run = lineTo("/dev/null", args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, StartsWith("brovik-line: " + c.message));
    EXPECT_LT(run.peakKiB, kSmallPeakKiB);
  }
}

TEST_F(BrovikLine, LogLastRecordsAreReadFromTheEndOfAHugeLog) {
  // 256 MiB of nothing (a hole, which takes no disk) before the last records.
  { std::ofstream create(home_.logPath()); }
  // The file has to exist before it can be resized, hence the empty stream above. 256u << 20 is
  // 268435456 bytes, four times the limit of 64 MiB, so a run that loaded the whole log would fail
  // the memory check.
  fs::resize_file(home_.logPath(), 256u << 20);
  brovik::EventLogFile log(home_.logPath());
  // A third record that must not be printed: it stands between the hole and the two wanted ones,
  // so -n 2 has to stop at the right line break.
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 7, 10}, 2);
  log.WriteLogRecord(brovik::LogEvent::LinkEstablished, {5, 3, 9, 7, 11}, 2);
  log.WriteLogRecord(brovik::LogEvent::PollingOff, {5, 3, 9, 7, 12}, 2);
  const fs::path out = home_.root() / "out.txt";
  const RedirectedRun run = lineTo(out, {"log", "-n", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::ifstream printed(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(printed), {}),
            "5-3, 9:7:11,  Связь установлена, СОМ порт № 2\n"
            "5-3, 9:7:12,  Передача  импульсов отключена, СОМ порт № 2\n");
  EXPECT_LT(run.peakKiB, kSmallPeakKiB) << "the cost of -n does not grow with the log";
}

// A log moved away (as by log rotation), removed or cut just after a record: that record
// still comes, once, before those of the new log.
TEST_F(BrovikLine, LogFollowPrintsTheLastRecordsOfALogRotatedRemovedOrCut) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> away;
  };
  // The cases differ in what is left to read. A renamed or removed file can still be read through
  // an open descriptor, whereas after the cut the bytes are gone, so the record must come from
  // what was read before.
  const std::vector<Case> cases = {
      {"rotated", [](const fs::path& p) { fs::rename(p, p.string() + ".1"); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"cut", [](const fs::path& p) { fs::resize_file(p, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the log that the case before left behind, so that each case starts with one record;
    // with no file there, this does nothing.
    fs::remove(home_.logPath());
    brovik::EventLogFile log(home_.logPath());
    log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 0, 0}, 2);
    ChildProcess follow(kLine, {"log", "--follow"});
    ASSERT_TRUE(follow.waitFor("5-3, 9:0:0, ")) << follow.errors();
    log.WriteLogRecord(brovik::LogEvent::LinkEstablished, {5, 3, 9, 0, 1}, 2);
    log.WriteLogRecord(brovik::LogEvent::PollingOff, {5, 3, 9, 0, 2}, 2);
    // The first is out once the second's break has been read: the second, the log's
    // last record, has been read as well; away with the log before it is printed.
    ASSERT_TRUE(follow.waitFor("5-3, 9:0:1, "));
    c.away(home_.logPath());
    // Begins the new log. Its record has to come after the 9:0:2 one, so once it has been seen,
    // the transcript already shows whether that record was kept.
    log.WriteLogRecord(brovik::LogEvent::ProgramClosed, {5, 3, 9, 0, 3}, 2);
    EXPECT_TRUE(follow.waitFor("5-3, 9:0:3, "));
    follow.signal(SIGTERM);
    EXPECT_EQ(follow.exitCode(), 0);
    EXPECT_EQ(follow.transcript(),
              "5-3, 9:0:0,  Передача  импульсов включена, СОМ порт № 2\n"
              "5-3, 9:0:1,  Связь установлена, СОМ порт № 2\n"
              "5-3, 9:0:2,  Передача  импульсов отключена, СОМ порт № 2\n"
              "5-3, 9:0:3, Закрытие программы Brovik\n");
    EXPECT_EQ(follow.errors(), "");
  }
  // Left by the "rotated" case, which renamed the log to this name.
  fs::remove(home_.logPath().string() + ".1");
}

TEST_F(BrovikLine, LogFollowEndsWhenAFolderTakesTheLogsPlace) {
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 0, 0}, 2);
  ChildProcess follow(kLine, {"log", "--follow"});
  ASSERT_TRUE(follow.waitFor("5-3, 9:0:0, ")) << follow.errors();
  // Between these two steps there is no log at all, and the follower may look just then. It has to
  // keep waiting for a new file and give up only on finding the folder.
  fs::remove(home_.logPath());
  fs::create_directory(home_.logPath());
  // No signal is sent here: the program has to end by itself.
  EXPECT_EQ(follow.exitCode(), 1);
  EXPECT_EQ(follow.errors(),
            "brovik-line: " + home_.logPath().string() + " is a folder now, not a log\n");
}

// As tail -f: a reader that has gone ends the program, even with no new record to write,
// and nothing is said.
TEST_F(BrovikLine, LogFollowEndsQuietlyWhenItsReaderGoes) {
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 0, 0}, 2);
  log.WriteLogRecord(brovik::LogEvent::PollingOff, {5, 3, 9, 0, 1}, 2);
  // sh takes the argument after the script as $0, so the program's path needs no quoting inside
  // the script. head leaves after one line and no further record is written, yet "done" comes only
  // once the follower has ended too. The exit code is that of echo, so an error of the follower
  // would show in err.
  const ProgramRun run = brovik::testing::runProgram(
      "/bin/sh", {"-c", "\"$0\" log --follow | head -n 1; echo \"done\"", kLine}, 30s);
  EXPECT_EQ(run.exitCode, 0) << "the pipeline ended";
  EXPECT_EQ(run.out, "5-3, 9:0:0,  Передача  импульсов включена, СОМ порт № 2\ndone\n");
  EXPECT_EQ(run.err, "");
}

// ---- The program's libraries ----------------------------------------------------------------

TEST(BrovikLineProgram, LinksNeitherQtNorX) {
  const ProgramRun ldd = brovik::testing::runProgram("/usr/bin/ldd", {kLine});
  ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
  // Guards the checks below, which would pass on empty output too.
  EXPECT_THAT(ldd.out, HasSubstr("libc.so")) << "ldd listed the libraries";
  // Parts of names, so that "libQt" matches the libraries of different Qt versions and modules.
  for (const char* library : {"libQt", "libX11", "libxcb", "libGL"}) {
    EXPECT_THAT(ldd.out, ::testing::Not(HasSubstr(library))) << ldd.out;
  }
}

}  // namespace
