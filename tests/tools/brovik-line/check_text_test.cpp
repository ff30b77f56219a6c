// A check's texts: the status line with its perfdata, the poll lines and the summary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_fixtures.h"
#include "check_json.h"
#include "check_text.h"
#include "link/state/frames.h"

namespace brovik::line {
namespace {
using ::testing::HasSubstr;

// Pins the exact wording a check gives out: the status line with its perfdata, the line for each
// poll, and the summary. The tests build a CheckReport or PollResult from the fixtures, set the
// fields a text depends on, and compare the result with literal strings, so a changed rounding,
// space or order fails. In textOutput the status line leads, the poll lines follow, each with its
// diagnostics when verbose, and the summary comes after them. Clock times in the expected poll
// lines hold only while a TimeZone sets the zone to UTC.
TEST(CheckTexts, TheStatusLineInItsStates) {
  std::vector<PollResult> ok;
  for (int n = 1; n <= 10; ++n) ok.push_back(answered(n, {1, 2, 3, 5, 8}, 33.1));
  // Three answers, then a poll on which the device went away. A single silent poll at the end
  // leaves the link up, so 75 % answered would only warn; it is the disconnected() fact passed
  // with these polls that makes the row CRITICAL.
  std::vector<PollResult> pulled = pattern("yyy");
  pulled.push_back(silent(4));
  pulled.back().failure = "write failed: Input/output error, the device is gone";
  pulled.back().disconnected = true;
  // Begins with its own separator so that it can be appended to a status text. It fits only rows
  // with three polls, all answered by controllers 1,2,3 in 30.0 ms, under the default thresholds.
  const std::string perfAll =
      " | answered=100%;100:;1:;0;100 polls=3;;;0 garbled=0;;;0 late=0;;;0 "
      "controllers=3;;;0;14 reply=30.0ms;;;0";
  struct Case {
    CheckReport report;
    std::string line;
  };
  // The share in brackets appears only below 100 %: 2 of 3 gives 66.7%, 3 of 3 gives none. The
  // silence at the end is told when something was answered before it, so "yynn" names its last 2
  // and "nnn" does not. With no answer at all, controllers and reply time are U in the perfdata
  // rather than 0. A report without polls, interrupted or failed, has no perfdata.
  const Case cases[] = {
      {reportOf(ok),
       "DEZ OK - 10/10 answered, controllers 1,2,3,5,8 | answered=100%;100:;1:;0;100 "
       "polls=10;;;0 garbled=0;;;0 late=0;;;0 controllers=5;;;0;14 reply=33.1ms;;;0"},
      {reportOf(pattern("nnn")),
       "DEZ CRITICAL - 0/3 answered (0%) | answered=0%;100:;1:;0;100 polls=3;;;0 garbled=0;;;0 "
       "late=0;;;0 "
       "controllers=U;;;0;14 reply=U;;;0"},
      {reportOf(pattern("yynn")),
       "DEZ CRITICAL - 2/4 answered (50%), the last 2 unanswered, controllers 1,2,3 | "
       "answered=50%;100:;1:;0;100 polls=4;;;0 garbled=0;;;0 late=0;;;0 controllers=3;;;0;14 "
       "reply=30.0ms;;;0"},
      {reportOf(pattern("ycy"), interruptedBy(SIGTERM)),
       "DEZ UNKNOWN - 3/3 answered, controllers 1,2,3 (changed: 1,2,3 at first, 1,2 at poll "
       "2), interrupted by SIGTERM | answered=100%;100:;1:;0;100 polls=3;;;0 garbled=0;;;0 "
       "late=0;;;0 "
       "controllers=3;;;0;14 reply=30.0ms;;;0"},
      {reportOf({}, interruptedBy(SIGINT)),
       "DEZ UNKNOWN - interrupted by SIGINT before the "
       "first poll"},
      {reportOf(pattern("yyy"), timedOut(3)),
       "DEZ OK - 3/3 answered, controllers 1,2,3, timed "
       "out after 3 s" +
           perfAll},
      {reportOf(pattern("ygy")),
       "DEZ WARNING - 2/3 answered (66.7%), 1 garbled, controllers 1,2,3 | "
       "answered=66.7%;100:;1:;0;100 polls=3;;;0 garbled=1;;;0 late=0;;;0 controllers=3;;;0;14 "
       "reply=30.0ms;;;0"},
      {reportOf(pattern("yyy"), {}, rules("90:", "50:", std::vector<int>{1, 2, 3, 5, 8})),
       "DEZ WARNING - 3/3 answered, controllers 1,2,3, expected 1,2,3,5,8: 5,8 missing | "
       "answered=100%;90:;50:;0;100 polls=3;;;0 garbled=0;;;0 late=0;;;0 controllers=3;;;0;14 "
       "reply=30.0ms;;;0"},
      {reportOf(pattern("yyy"), {}, rules("100:", "1:", std::vector<int>{1, 2}, true)),
       "DEZ CRITICAL - 3/3 answered, controllers 1,2,3, expected 1,2: 3 unexpected" + perfAll},
      {reportOf(pulled, disconnected()),
       "DEZ CRITICAL - disconnected at poll 4: COM3 (/dev/ttyS2) is gone; 3/4 answered (75%), "
       "controllers 1,2,3 | answered=75%;100:;1:;0;100 polls=4;;;0 garbled=0;;;0 late=0;;;0 "
       "controllers=3;;;0;14 reply=30.0ms;;;0"},
      {errorReport({"COM2", "/dev/ttyS1"}, {"held",
                                            "COM2 (/dev/ttyS1) is held by another "
                                            "program: brovik (pid 42)",
                                            CheckState::Unknown,
                                            {{42, "brovik"}}}),
       "DEZ UNKNOWN - COM2 (/dev/ttyS1) is held by another program: brovik (pid 42)"},
      {errorReport({"COM2", "/dev/ttyUSB0"}, {"gone",
                                              "COM2 (/dev/ttyUSB0): the device is "
                                              "gone (No such device)",
                                              CheckState::Critical,
                                              {}}),
       "DEZ CRITICAL - COM2 (/dev/ttyUSB0): the device is gone (No such device)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(c.report), c.line);
    // With the first flag set the output is the status line alone, even for reports that hold
    // polls; the second flag, verbose, is off here.
    EXPECT_EQ(textOutput(c.report, true, false), std::vector<std::string>{c.line});
  }
}

TEST(CheckTexts, TheStatusLineComesFirstThenThePollsAsLongOutput) {
  TimeZone zone("UTC");
  const CheckReport r = reportOf(pattern("yn"));
  const std::vector<std::string> lines = textOutput(r, false, false);
  // An ASSERT, because the lines below index up to 3 and a shorter output must stop the test
  // before that.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], statusLine(r));
  EXPECT_EQ(lines[1], pollLine(r.polls[0], 2));
  EXPECT_EQ(lines[2], pollLine(r.polls[1], 2));
  EXPECT_EQ(lines[3], "COM3 (/dev/ttyS2): 2 polls, 1 answered, 1 unanswered, 0 garbled");

  // Verbose puts a diagnostics line under each poll, so index 2, the second poll's line above, is
  // now the line state of the first poll.
  const std::vector<std::string> verbose = textOutput(r, false, true);
  EXPECT_EQ(verbose[2],
            "    line: 7 bytes read, CTS unknown, hardware flow control off, 0 bytes queued for "
            "output");
  EXPECT_EQ(verbose.back(),
            "thresholds on the answered share: warning 100:, critical 1:; time-out 30 s");
}

TEST(CheckTexts, PollLinesInLocalTime) {
  TimeZone zone("UTC");
  // 33.14 ms is shown with one decimal. Controller n is bit n-1 of the status word: 1,2,3,5,8 set
  // bits 0, 1, 2, 4 and 7, which is 0x0097.
  EXPECT_EQ(pollLine(answered(1, {1, 2, 3, 5, 8}, 33.14), 10),
            "11:03:07.123  poll 1/10  answered  reply 33.1 ms  status 0x0097  controllers "
            "1,2,3,5,8");
  EXPECT_EQ(pollLine(answered(2, {}, 20.0), 10),
            "11:03:07.123  poll 2/10  answered  reply 20.0 ms  status 0x0000  controllers none");
  EXPECT_EQ(pollLine(silent(3), 10), "11:03:07.123  poll 3/10  no answer");
  EXPECT_EQ(pollLine(garbledBytes(4), 10),
            "11:03:07.123  poll 4/10  no answer  (garbled: 7 bytes, no reply frame)");
  // A frame was found, so the poll counts as answered and keeps its reply time. 0xC007 has bits 14
  // and 15 set, which no controller owns, so the line gives the reason instead of a list of
  // controllers.
  EXPECT_EQ(pollLine(garbledFrame(4), 10),
            "11:03:07.123  poll 4/10  answered  reply 30.0 ms  status 0xC007  garbled: status "
            "bits beyond controller 14");

  // One poll with three separate remarks: the failure, CTS low, and bytes left in the output
  // queue. Their order in the line is fixed by the comparison.
  PollResult failed = silent(5);
  failed.failure = "write failed: Input/output error";
  failed.hardwareFlowControl = true;
  failed.clearToSend = false;
  failed.outputQueued = 6;
  EXPECT_EQ(pollLine(failed, 10),
            "11:03:07.123  poll 5/10  no answer  (write failed: Input/output error)  [CTS low "
            "with hardware flow control on]  [6 bytes still queued for output]");
  PollResult gone = silent(6);
  gone.failure = "read failed: the line hung up, the device is gone";
  // This flag puts "disconnected: " before the failure text; the failed poll above, without it,
  // shows its text bare.
  gone.disconnected = true;
  EXPECT_EQ(pollLine(gone, 10),
            "11:03:07.123  poll 6/10  no answer  (disconnected: read failed: the line hung up, "
            "the device is gone)");

  PollResult diagnosed = answered(7, {1});
  diagnosed.received = {0x10, 0x02, 0x04, 0x01, 0x00, 0x10, 0x03};
  diagnosed.hardwareFlowControl = true;
  diagnosed.clearToSend = true;
  EXPECT_EQ(pollDiagnostics(diagnosed),
            "    line: 7 bytes read (10 02 04 01 00 10 03), CTS high, hardware flow control on, "
            "0 bytes queued for output");
  // The gap was left out of the line above while unset; once set it appears between the bytes and
  // CTS, 17.46 rounded to 17.5. The read time is not in this text, only in the JSON.
  diagnosed.gapMs = 17.46;
  diagnosed.readMs = 52.25;
  EXPECT_EQ(pollDiagnostics(diagnosed),
            "    line: 7 bytes read (10 02 04 01 00 10 03), longest gap 17.5 ms, CTS high, "
            "hardware flow control on, 0 bytes queued for output");
  // 52.25 is exact in binary, a true tie at one decimal, and comes out as the even 52.2, not 52.3.
  EXPECT_THAT(
      jsonDocument(reportOf({diagnosed})),
      HasSubstr(R"("reply_ms":30.0,"late_ms":null,"gap_ms":17.5,"read_ms":52.2,"status":)"));
}

TEST(CheckTexts, TheSummaryNamesTheLineProblems) {
  std::vector<PollResult> polls = pattern("yyynn");
  // Indexes 3 and 4 are the two silent polls of "yyynn", so the CTS line must count 2 polls.
  polls[3].hardwareFlowControl = polls[4].hardwareFlowControl = true;  // with CTS low
  polls[3].clearToSend = polls[4].clearToSend = false;
  // One poll is marked stalled and the other has bytes queued. Either sign counts as held-back
  // output, which gives the 2 polls in the last expected line.
  polls[3].outputStalled = true;
  polls[4].outputQueued = 6;
  CheckReport r = reportOf(polls, {}, rules("100:", "1:", std::vector<int>{1, 2, 3, 4}));
  r.waitedSeconds = 2.34;
  r.waitedFor = {{42, "brovik-line"}};
  // The whole vector is compared, so both the order and the absence of further lines are checked:
  // the wait for the port first, then counts, reply times, controllers, link and line problems.
  const std::vector<std::string> expected = {
      "waited 2.3 s for the port, held by brovik-line (pid 42)",
      "COM3 (/dev/ttyS2): 5 polls, 3 answered, 2 unanswered, 0 garbled",
      "reply time: median 30.0 ms, min 30.0 ms, max 30.0 ms",
      "controllers: 1,2,3 (expected 1,2,3,4: 4 missing)",
      "link: down at the end, the last 2 polls unanswered",
      "line: CTS low with hardware flow control (CRTSCTS) on at 2 polls: the port holds back "
      "what it should send; another program may have left hardware flow control on; stty -F "
      "/dev/ttyS2 -crtscts switches it off",
      "line: the port held back its output at 2 polls (flow control, output stopped by the "
      "far end, or a stuck UART or adapter)",
  };
  EXPECT_EQ(summaryLines(r), expected);
  EXPECT_THAT(statusLine(r), HasSubstr(", CTS low with hardware flow control on, output stuck"));

  const std::vector<std::string> ends =
      summaryLines(reportOf(pattern("yy"), interruptedBy(SIGHUP)));
  EXPECT_EQ(ends.back(), "stopped by SIGHUP after 2 polls");
  // A single poll must read "1 poll", not "1 polls".
  EXPECT_EQ(summaryLines(reportOf(pattern("y"), timedOut(2))).back(),
            "timed out after 2 s, after 1 poll");
}

}  // namespace
}  // namespace brovik::line
