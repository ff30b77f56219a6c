// brovik-line run as a child process: ports on a fake tree, map and unmap, log on a
// Windows-1251 file, output that cannot be written, by their output and exit codes. Its
// check: check_plugin_test.cpp.

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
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
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/temp_home.h"
#include "fake_serial_tree.h"
#include "line_fixture.h"
#include "log/event_log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brovik::testing::BrovikLine;
using brovik::testing::ChildProcess;
using brovik::testing::line;
using brovik::testing::lines;
using brovik::testing::ProgramRun;
using brovik::testing::RedirectedRun;
using brovik::testing::TempHome;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The path is a macro set by the build, so these tests start that binary and not one found through
// PATH. line() and lineTo() serve most tests; kLine is for those that start the program
// themselves, to follow its output, run it in a shell pipeline or hand it to ldd.
const std::string kLine = BROVIK_LINE_PATH;

// The most memory a run of brovik-line may take in these tests, sanitizers included: far
// below the size of the files that they give it.
constexpr long kSmallPeakKiB = 64 * 1024;

// ---- ports, map, unmap ------------------------------------------------------------------------

TEST_F(BrovikLine, PortsListsTheMapAndTheDevicesOfAFakeTree) {
  // ports is pointed at this tree by --sysfs-root and --dev-root, so the result does not depend on
  // the serial hardware of the machine that runs the test. The port map still comes from the
  // test's own home.
  brovik::testing::FakeSerialTree tree(home_.root() / "fake");
  fs::create_directories(home_.portMap());
  // A symbolic link can be made without its target, so neither device need exist on this machine.
  // The entries keep plain /dev names, and the table is expected to print them like that, not as
  // paths below the fake root.
  fs::create_symlink("/dev/ttyUSB0", home_.portMap() / "COM3");
  fs::create_symlink("/dev/ttyACM0", home_.portMap() / "COM2");
  const ProgramRun run = line(
      {"ports", "--sysfs-root", tree.sysRoot().string(), "--dev-root", tree.devRoot().string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The runs of spaces are part of the expectation: a change of column widths in the table breaks
  // this test and the pseudo-terminal one below.
  EXPECT_THAT(run.out, HasSubstr("COM3  yes     yes  yes     yes   map: /dev/ttyUSB0"));
  EXPECT_THAT(run.out, HasSubstr("(USB ftdi_sio 0403:6001 serial A1B2C3"));
  EXPECT_THAT(run.out, HasSubstr("/dev/ttyUSB1   USB ch341-uart 1a86:7523"));
  EXPECT_THAT(run.out, HasSubstr("Ports without a UART behind them (type 0): ttyS1"));
}

TEST_F(BrovikLine, PortsShowsTheSimulatorsPseudoTerminal) {
  // startSim gives the path of the simulator's terminal, or an empty string if it did not start.
  // Without the ASSERT after it, an empty path would make the expected text match less than it
  // should.
  const std::string pty = startSim({});
  ASSERT_FALSE(pty.empty());
  const ProgramRun run = line({"ports"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out,
              HasSubstr("COM2  yes     yes  no      yes   map: " + pty + " (pseudo-terminal)\n"));
}

// A simulator killed with SIGKILL leaves its entry, pointing at a terminal number that the
// system gives to the next terminal. ports says so, check refuses it without touching the
// terminal; once the user maps the port anew, the entry means what it always meant.
TEST_F(BrovikLine, AnEntryLeftByAKilledSimulatorIsMarkedAndRefused) {
  const std::string pty = startSim({});
  ASSERT_FALSE(pty.empty());
  // SIGKILL cannot be caught, so the simulator gets no chance to remove its map entry. exitCode()
  // then waits for the end; nullopt stands for a process that ended by a signal and so has no exit
  // code.
  sim_->signal(SIGKILL);
  EXPECT_EQ(sim_->exitCode(), std::nullopt);
  // is_symlink looks at the link itself. exists() would follow it to a terminal that went away
  // with the simulator and would report nothing there.
  ASSERT_TRUE(fs::is_symlink(home_.portMap() / "COM2"));

  const ProgramRun ports = line({"ports"});
  EXPECT_EQ(ports.exitCode, 0) << ports.err;
  EXPECT_THAT(ports.out, HasSubstr("map: " + pty +
                                   " (left by a gateway simulator that has ended: not this port)"));
  // The pid in the message is that of the dead simulator, so sim_ must still be the old object
  // here; it is replaced further down.
  EXPECT_THAT(ports.out,
              HasSubstr("COM2: the device map entry " + (home_.portMap() / "COM2").string() +
                        " was left by a gateway simulator that has ended (process " +
                        std::to_string(sim_->pid()) + "); " + pty +
                        " may be another program's terminal now"));

  // The refusal is the same in both forms: exit code 3 and the reason on standard error. Standard
  // output differs: the JSON names the kind of error, the text begins with the state.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    std::vector<std::string> args{"check", "COM2", "--polls", "1"};
    if (json) args.push_back("--json");
    const ProgramRun check = line(args);
    EXPECT_EQ(check.exitCode, 3) << check.out << check.err;
    EXPECT_THAT(check.err, HasSubstr("was left by a gateway simulator that has ended"));
    if (json) {
      EXPECT_THAT(check.out, HasSubstr("\"kind\":\"leftover\""));
    } else {
      EXPECT_THAT(check.out, StartsWith("DEZ UNKNOWN - "));
    }
  }

  // The user points COM2 at a gateway again: no longer a leftover.
  sim_ = std::make_unique<ChildProcess>(brovik::testing::kSimPath,
                                        std::vector<std::string>{"--com", "7"});
  // The new simulator runs as COM7, so it leaves the COM2 entry alone. Its "COM7 -> " line is
  // awaited first, because the link read next must exist by then.
  const auto started = sim_->waitFor("COM7 -> ");
  ASSERT_TRUE(started) << sim_->errors();
  const std::string fresh = fs::read_symlink(home_.portMap() / "COM7").string();
  // COM2 still has the leftover entry, and map refuses a port that is already mapped unless
  // --force is given.
  const ProgramRun map = line({"map", "COM2", fresh, "--force"});
  EXPECT_EQ(map.exitCode, 0) << map.out << map.err;
  // The check names COM2 and reaches the simulator that calls itself COM7: the map entry decides
  // which device is polled, and the simulator's own port number plays no part.
  const ProgramRun check = line({"check", "COM2", "--polls", "1"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

TEST_F(BrovikLine, MapAndUnmapThroughThePortMap) {
  // The simulator takes COM7 here instead of its usual COM2, which keeps its entry clear of COM3
  // and COM4, the ports that the steps map and unmap.
  const std::string pty = startSim({}, 7);  // a character device to map
  ASSERT_FALSE(pty.empty());
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  };
  // The steps share one port map, so their order counts. The first makes the entry that the second
  // is refused for and the third replaces; the fifth shows by "was -> /dev/null" that the
  // replacement held, and the sixth finds nothing left. Exit code 0 is done, 1 refused, 2 a wrong
  // command line. Without an entry COMn means /dev/ttyS(n-1), so COM3 falls back to ttyS2.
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
    // Both streams are joined because a report of success and a refusal need not go to the same
    // one; this test asks what is said, not where.
    EXPECT_THAT(run.out + run.err, HasSubstr(s.says));
  }
  // symlink_status does not follow the link, so an entry with a missing target would be found too.
  // That matters for COM4, whose refused target does not exist: a link left behind would look
  // absent to a plain exists().
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM3")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM4")));
}

// ---- log ------------------------------------------------------------------------------------

TEST_F(BrovikLine, LogPrintsTheWindows1251LogAsUtf8) {
  // The five numbers are printed as they are, without padding: {5, 3, 9, 7, 4} becomes "5-3,
  // 9:7:4". The last argument is the port, which appears in the polling and link records but not
  // in those of the program's start and end.
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 7, 10}, 2);
  log.WriteLogRecord(brovik::LogEvent::LinkEstablished, {5, 3, 9, 7, 11}, 2);
  log.WriteLogRecord(brovik::LogEvent::ProgramClosed, {5, 3, 9, 8, 41}, 2);
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {6, 3, 10, 0, 0}, 2);

  const ProgramRun all = line({"log"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  // The whole text is compared, so the line of dots before each start record, the double spaces
  // and the plain "\n" line ends are all part of what log must print.
  EXPECT_EQ(all.out,
            "                ...\n"
            "5-3, 9:7:4, Загрузка программы Brovik\n"
            "5-3, 9:7:10,  Передача  импульсов включена, СОМ порт № 2\n"
            "5-3, 9:7:11,  Связь установлена, СОМ порт № 2\n"
            "5-3, 9:8:41, Закрытие программы Brovik\n"
            "                ...\n"
            "6-3, 10:0:0, Загрузка программы Brovik\n");

  // -n counts records, not lines. The last two records take three lines here, because the line of
  // dots belongs to the start record that follows it.
  const ProgramRun last = line({"log", "-n", "2"});
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(last.out,
            "5-3, 9:8:41, Закрытие программы Brovik\n"
            "                ...\n"
            "6-3, 10:0:0, Загрузка программы Brovik\n");

  // A log that is not there is a failure at run time, exit code 1, apart from the 2 of a wrong
  // command line.
  const ProgramRun other = line({"log", "--file", (home_.root() / "none.txt").string()});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_THAT(other.err, HasSubstr("no log at"));
}

TEST_F(BrovikLine, LogFollowsNewRecordsUntilStopped) {
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  ChildProcess follow(kLine, {"log", "--follow", "-n", "1"});
  // This wait must come before the next record is written. With -n 1 a follower that started late
  // would begin at the newer record, and the first one would be missing from the transcript.
  ASSERT_TRUE(follow.waitFor("5-3, 9:7:4, Загрузка программы Brovik")) << follow.errors();
  log.WriteLogRecord(brovik::LogEvent::LinkLost, {5, 3, 9, 7, 52}, 4);
  EXPECT_TRUE(follow.waitFor("5-3, 9:7:52,  Чего-то связь пропала, СОМ порт № 4"));
  // The log removed and begun anew, as when someone clears it.
  fs::remove(home_.logPath());
  // The same log object goes on writing after the removal, and the follower has to pick up the new
  // file at the old path. Times and port differ between the records, so each wait can match one
  // record alone.
  log.WriteLogRecord(brovik::LogEvent::ProgramClosed, {5, 3, 9, 8, 41}, 4);
  EXPECT_TRUE(follow.waitFor("5-3, 9:8:41, Закрытие программы Brovik"));
  // Being stopped by a signal is the normal way for --follow to end, hence exit code 0.
  follow.signal(SIGTERM);
  EXPECT_EQ(follow.exitCode(), 0);
  const std::string out = follow.transcript();
  // The waits above only show that each text came at some point. Comparing the whole transcript
  // also catches a record printed twice when the file was replaced.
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
  // One record is needed so that the log commands have something to print; on a missing log they
  // would fail with another message before any write.
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  const std::string pty = startSim({});
  ASSERT_FALSE(pty.empty());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // Commands that print only their help or version are in the list too, as they write as well.
  // "log --follow" has to end by itself on the failed write, since lineTo waits for the program's
  // end. Under check, --help and -V exit with 3, like its other failures to report.
  const std::vector<Case> cases = {
      {{"--help"}, 1},           {{"--version"}, 1},       {{"log"}, 1},
      {{"log", "-n", "1"}, 1},   {{"log", "--follow"}, 1}, {{"ports"}, 1},
      {{"map", "COM3", pty}, 1}, {{"unmap", "COM3"}, 1},   {{"check", "COM2", "--polls", "1"}, 3},
      {{"check", "--help"}, 3},  {{"check", "-V"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // /dev/full can be opened like a file but refuses each write with ENOSPC. Buffered output
    // meets that error as late as the final flush, so a program that does not look at the flush
    // would exit with 0 here.
    const RedirectedRun run = lineTo("/dev/full", c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_THAT(run.err, HasSubstr("brovik-line: write error"));
  }
  const RedirectedRun log1 = lineTo("/dev/full", {"log"});
  // The system's own reason must survive until the message is made; "No space left on device" is
  // the text for ENOSPC.
  EXPECT_THAT(log1.err, HasSubstr("brovik-line: write error: No space left on device\n"));
}

// ---- ports and check on the same map entries ------------------------------------------------

TEST_F(BrovikLine, PortsAndCheckAgreeOnMapEntriesThatAreNoLinkToADevice) {
  fs::create_directories(home_.portMap());
  const fs::path map = home_.portMap();
  // Three things that can stand at an entry's place without leading to a device: a folder, a
  // regular file and a link that leads back to itself.
  fs::create_directory(map / "COM3");
  std::ofstream(map / "COM4") << "not a device";
  fs::create_symlink(map / "COM5", map / "COM6");  // COM5 -> COM6 -> COM5
  fs::create_symlink(map / "COM6", map / "COM5");
  const ProgramRun ports = line({"ports"});
  // Entries that lead nowhere do not make ports fail. It exits with 0 and describes them in their
  // rows, which the loop below needs.
  ASSERT_EQ(ports.exitCode, 0) << ports.err;
  struct Case {
    std::string port;
    std::string portsSays;
    std::string checkSays;
  };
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
    std::string row;
    for (const std::string& l : lines(ports.out)) {
      // The space after the name keeps "COM1" from matching "COM10", and notes that begin "COM3:"
      // from being taken for the row. If no row is found, row stays empty and the next expectation
      // fails, with the whole output shown.
      if (l.starts_with(c.port + " ")) row = l;
    }
    EXPECT_THAT(row, HasSubstr(c.portsSays)) << ports.out;
    EXPECT_THAT(row, ::testing::Not(HasSubstr("/dev/ttyS"))) << "the entry, not the default";
    EXPECT_THAT(row, ::testing::Not(HasSubstr("missing")));
    const ProgramRun check = line({"check", c.port, "--polls", "1"});
    EXPECT_EQ(check.exitCode, 3) << check.out << check.err;
    // check names the entry itself, here .../COM5, while ports shows where that entry points,
    // .../COM6. The two must agree that the entry is unusable, not on the wording.
    EXPECT_THAT(check.out, HasSubstr(c.port + " (" + (map / c.port).string() + ")"));
    EXPECT_THAT(check.out, HasSubstr(c.checkSays));
  }
}

// ---- log: what it cannot read, what it must not read --------------------------------------

TEST_F(BrovikLine, LogReadErrorsAreSaidWithTheFileAndMemoryStaysSmall) {
  const fs::path folder = home_.root() / "folder";
  fs::create_directory(folder);
  const fs::path longLine = home_.root() / "long.txt";
  // The middle line has 65 * 1024 = 66560 characters, 1024 more than the 64 KiB allowed. Good
  // records stand on both sides, so the line is met when reading from the start and also with -n
  // 3, which has to go back across it from the end.
  std::ofstream(longLine, std::ios::binary) << "5-3, 9:7:4, a\r\n"
                                            << std::string(65 * 1024, 'x') << "\r\n5-3, 9:7:5, b";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string tooLong = " holds a line longer than 64 KiB, which is no log record";
  // /dev/zero gives bytes without end and without a line break, so only the limit on a line's
  // length stops the read. /proc/self/mem opens normally and fails at the first read, as nothing
  // is mapped at address 0; that tests the read error apart from the open error.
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
    // The records printed before the error do not matter here, so they go to /dev/null. A
    // redirected run also reports its peak memory, which is compared below.
    const RedirectedRun run = lineTo("/dev/null", args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, StartsWith("brovik-line: " + c.message));
    EXPECT_LT(run.peakKiB, kSmallPeakKiB);
  }
}

TEST_F(BrovikLine, LogLastRecordsAreReadFromTheEndOfAHugeLog) {
  // 256 MiB of nothing (a hole, which takes no disk) before the last records.
  { std::ofstream create(home_.logPath()); }
  // resize_file needs an existing file, hence the empty one made just before. 256u << 20 is
  // 268435456 bytes, four times the 64 MiB that the run may take, so a log read whole into memory
  // would fail the last expectation.
  fs::resize_file(home_.logPath(), 256u << 20);
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 7, 10}, 2);
  log.WriteLogRecord(brovik::LogEvent::LinkEstablished, {5, 3, 9, 7, 11}, 2);
  // Three records are written and two asked for, so the reader can stop at the break before the
  // second. Going on towards the start would bring it to the hole, which has no line breaks and
  // would count as an overlong line.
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
  // A renamed or removed file can still be read through a descriptor that is open on it, but a
  // file cut to zero has lost its bytes. In that case the last record can come only from what the
  // follower had already read.
  const std::vector<Case> cases = {
      {"rotated", [](const fs::path& p) { fs::rename(p, p.string() + ".1"); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"cut", [](const fs::path& p) { fs::resize_file(p, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove does not fail when there is no file, so the first round may start with it. Later
    // rounds need it: the log left by the round before would add its records to the transcript.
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
    // This record starts the new log. It must come out after 9:0:2, which the follower was still
    // holding when the old log went away.
    log.WriteLogRecord(brovik::LogEvent::ProgramClosed, {5, 3, 9, 0, 3}, 2);
    EXPECT_TRUE(follow.waitFor("5-3, 9:0:3, "));
    follow.signal(SIGTERM);
    EXPECT_EQ(follow.exitCode(), 0);
    EXPECT_EQ(follow.transcript(),
              "5-3, 9:0:0,  Передача  импульсов включена, СОМ порт № 2\n"
              "5-3, 9:0:1,  Связь установлена, СОМ порт № 2\n"
              "5-3, 9:0:2,  Передача  импульсов отключена, СОМ порт № 2\n"
              "5-3, 9:0:3, Закрытие программы Brovik\n");
    // Rotation, removal and cutting are ordinary events for a follower, so nothing may be said
    // about them on standard error.
    EXPECT_EQ(follow.errors(), "");
  }
  fs::remove(home_.logPath().string() + ".1");
}

TEST_F(BrovikLine, LogFollowEndsWhenAFolderTakesTheLogsPlace) {
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 0, 0}, 2);
  ChildProcess follow(kLine, {"log", "--follow"});
  ASSERT_TRUE(follow.waitFor("5-3, 9:0:0, ")) << follow.errors();
  // For a moment there is nothing at the path, which the follower takes as a removed log and waits
  // out. The folder is what ends it, since no log can appear there any more.
  fs::remove(home_.logPath());
  fs::create_directory(home_.logPath());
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
  // kLine is passed as the shell's $0, so its path needs no quoting inside the script. head leaves
  // after one line while the follower waits for more; the shell goes on to echo only when both
  // have ended, so a follower that stayed would run into the 30 s limit.
  const ProgramRun run = brovik::testing::runProgram(
      "/bin/sh", {"-c", "\"$0\" log --follow | head -n 1; echo \"done\"", kLine}, 30s);
  EXPECT_EQ(run.exitCode, 0) << "the pipeline ended";
  EXPECT_EQ(run.out, "5-3, 9:0:0,  Передача  импульсов включена, СОМ порт № 2\ndone\n");
  EXPECT_EQ(run.err, "");
}

// ---- The program's libraries ----------------------------------------------------------------

TEST(BrovikLineProgram, LinksNeitherQtNorX) {
  // ldd also lists the libraries that other libraries bring in, so an indirect dependency on Qt or
  // X is found as well.
  const ProgramRun ldd = brovik::testing::runProgram("/usr/bin/ldd", {kLine});
  ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
  // Without this, empty or unexpected ldd output would pass the checks below, which only look for
  // names that must be absent.
  EXPECT_THAT(ldd.out, HasSubstr("libc.so")) << "ldd listed the libraries";
  for (const char* library : {"libQt", "libX11", "libxcb", "libGL"}) {
    EXPECT_THAT(ldd.out, ::testing::Not(HasSubstr(library))) << ldd.out;
  }
}

}  // namespace
