// brovik-line run as a child process: ports on a fake tree, map and unmap, log on a
// Windows-1251 file, by their output and exit codes. Its check: check_plugin_test.cpp.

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
#include <memory>
#include <optional>
#include <string>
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
using brovik::testing::ProgramRun;
using brovik::testing::TempHome;
using ::testing::HasSubstr;

const std::string kLine = BROVIK_LINE_PATH;

// ---- ports, map, unmap ------------------------------------------------------------------------

TEST_F(BrovikLine, PortsListsTheMapAndTheDevicesOfAFakeTree) {
  brovik::testing::FakeSerialTree tree(home_.root() / "fake");
  fs::create_directories(home_.portMap());
  fs::create_symlink("/dev/ttyUSB0", home_.portMap() / "COM3");
  fs::create_symlink("/dev/ttyACM0", home_.portMap() / "COM2");
  const ProgramRun run = line(
      {"ports", "--sysfs-root", tree.sysRoot().string(), "--dev-root", tree.devRoot().string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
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
  const std::string pty = startSim({}, 7);  // a character device to map
  ASSERT_FALSE(pty.empty());
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  };
  const std::vector<Step> steps = {
      {{"map", "COM3", pty}, 0, "COM3 -> " + pty},
      {{"map", "COM3", pty}, 1, "COM3 is already mapped to " + pty},
      {{"map", "COM3", "/dev/null", "--force"}, 0, "(replaced -> " + pty + ")"},
      {{"map", "COM9", pty}, 1, "COM1 to COM8"},
      {{"map", "COM4", (home_.root() / "later").string()}, 1, "does not exist"},
      {{"unmap", "COM3"}, 0, "COM3 unmapped (was -> /dev/null); it is /dev/ttyS2 again"},
      {{"unmap", "COM3"}, 1, "COM3 has no map entry"},
      {{"map", "COM3"}, 2, "needs a port and a device"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    const ProgramRun run = line(s.args);
    EXPECT_EQ(run.exitCode, s.exitCode) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(s.says));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM3")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM4")));
}

// ---- log ------------------------------------------------------------------------------------

TEST_F(BrovikLine, LogPrintsTheWindows1251LogAsUtf8) {
  brovik::EventLogFile log(home_.logPath());
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  log.WriteLogRecord(brovik::LogEvent::PollingOn, {5, 3, 9, 7, 10}, 2);
  log.WriteLogRecord(brovik::LogEvent::LinkEstablished, {5, 3, 9, 7, 11}, 2);
  log.WriteLogRecord(brovik::LogEvent::ProgramClosed, {5, 3, 9, 8, 41}, 2);
  log.WriteLogRecord(brovik::LogEvent::ProgramLoaded, {6, 3, 10, 0, 0}, 2);

  const ProgramRun all = line({"log"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.out,
            "                ...\n"
            "5-3, 9:7:4, Загрузка программы Brovik\n"
            "5-3, 9:7:10,  Передача  импульсов включена, СОМ порт № 2\n"
            "5-3, 9:7:11,  Связь установлена, СОМ порт № 2\n"
            "5-3, 9:8:41, Закрытие программы Brovik\n"
            "                ...\n"
            "6-3, 10:0:0, Загрузка программы Brovik\n");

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
  ChildProcess follow(kLine, {"log", "--follow", "-n", "1"});
  ASSERT_TRUE(follow.waitFor("5-3, 9:7:4, Загрузка программы Brovik")) << follow.errors();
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

// ---- The program's libraries ----------------------------------------------------------------

TEST(BrovikLineProgram, LinksNeitherQtNorX) {
  const ProgramRun ldd = brovik::testing::runProgram("/usr/bin/ldd", {kLine});
  ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
  EXPECT_THAT(ldd.out, HasSubstr("libc.so")) << "ldd listed the libraries";
  for (const char* library : {"libQt", "libX11", "libxcb", "libGL"}) {
    EXPECT_THAT(ldd.out, ::testing::Not(HasSubstr(library))) << ldd.out;
  }
}

}  // namespace
