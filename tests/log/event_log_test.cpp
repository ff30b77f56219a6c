#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/temp_home.h"
#include "common/unprivileged.h"
#include "log/cp1251.h"
#include "log/event_log.h"
#include "log/log_path.h"
#include "port/process/signal_pipe.h"
#include "port/process/user_dirs.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

std::string fromHex(const std::string& hex) {
  std::istringstream in(hex);
  std::string out;
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<char>(value));
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LogRecord, ExampleRecordsByteForByte) {
  struct Case {
    const char* name;
    LogEvent event;
    LocalStamp stamp;
    std::int16_t port;
    bool existed;
    std::string hex;
  };
  const Case cases[] = {
      {"LoadedIntoNewFile",
       LogEvent::ProgramLoaded,
       {5, 3, 9, 7, 4},
       2,
       false,
       "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 2E 2E 2E 0D 0A 35 2D 33 2C 20 39 3A 37 3A "
       "34 2C 20 C7 E0 E3 F0 F3 E7 EA E0 20 EF F0 EE E3 F0 E0 EC EC FB 20 42 72 6F 76 69 6B"},
      {"LinkEstablishedAppended",
       LogEvent::LinkEstablished,
       {14, 3, 8, 5, 9},
       3,
       true,
       "0D 0A 31 34 2D 33 2C 20 38 3A 35 3A 39 2C 20 20 D1 E2 FF E7 FC 20 F3 F1 F2 E0 ED EE E2 EB "
       "E5 ED E0 2C 20 D1 CE CC 20 EF EE F0 F2 20 B9 20 33"},
      {"LoadedAppended",
       LogEvent::ProgramLoaded,
       {6, 3, 10, 0, 0},
       2,
       true,
       "0D 0A 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 2E 2E 2E 0D 0A 36 2D 33 2C 20 31 30 "
       "3A 30 3A 30 2C 20 C7 E0 E3 F0 F3 E7 EA E0 20 EF F0 EE E3 F0 E0 EC EC FB 20 42 72 6F 76 69 "
       "6B"},
  };
  const std::size_t sizes[] = {58, 47, 61};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string expected = fromHex(c.hex);
    ASSERT_EQ(expected.size(), sizes[i]) << c.name;
    EXPECT_EQ(formatLogRecord(c.event, c.stamp, c.port, c.existed), expected) << c.name;
  }
}

TEST(LogRecord, EveryEventTextAndLayout) {
  struct Case {
    LogEvent event;
    const char* utf8;  // the record as text, line breaks as CR LF
  };
  const LocalStamp midnight{3, 12, 0, 0, 0};
  const Case cases[] = {
      {LogEvent::ProgramClosed, "\r\n3-12, 0:0:0, Закрытие программы Brovik"},
      {LogEvent::PollingOn, "\r\n3-12, 0:0:0,  Передача  импульсов включена, СОМ порт № 8"},
      {LogEvent::PollingOff, "\r\n3-12, 0:0:0,  Передача  импульсов отключена, СОМ порт № 8"},
      {LogEvent::LinkEstablished, "\r\n3-12, 0:0:0,  Связь установлена, СОМ порт № 8"},
      {LogEvent::LinkLost, "\r\n3-12, 0:0:0,  Чего-то связь пропала, СОМ порт № 8"},
      {LogEvent::LineProblem, "\r\n3-12, 0:0:0,  Проблема с линией связи, СОМ порт № 8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogRecord(c.event, midnight, 8, true), toWindows1251(c.utf8));
  }
  // "СОМ" is Cyrillic (D1 CE CC), "№" is B9.
  const std::string on = formatLogRecord(LogEvent::PollingOn, midnight, 1, false);
  EXPECT_NE(on.find("\xD1\xCE\xCC \xEF\xEE\xF0\xF2 \xB9 1"), std::string::npos);
  // Two-digit fields are not padded, and nothing else is written.
  EXPECT_EQ(formatLogRecord(LogEvent::ProgramClosed, {31, 10, 23, 59, 59}, 1, false),
            toWindows1251("31-10, 23:59:59, Закрытие программы Brovik"));
}

class LogFile : public ::testing::Test {
 protected:
  testing::TempHome home_;
  EventLogFile log_{home_.logPath()};
};

TEST_F(LogFile, RunAndAHalf) {
  log_.WriteLogRecord(LogEvent::ProgramLoaded, {5, 3, 9, 7, 4}, 2);
  log_.WriteLogRecord(LogEvent::PollingOn, {5, 3, 9, 7, 10}, 2);
  log_.WriteLogRecord(LogEvent::LinkEstablished, {5, 3, 9, 7, 11}, 2);
  log_.WriteLogRecord(LogEvent::LinkLost, {5, 3, 9, 7, 52}, 2);
  log_.WriteLogRecord(LogEvent::PollingOff, {5, 3, 9, 8, 30}, 2);
  log_.WriteLogRecord(LogEvent::ProgramClosed, {5, 3, 9, 8, 41}, 2);
  log_.WriteLogRecord(LogEvent::ProgramLoaded, {6, 3, 10, 0, 0}, 2);
  const std::string expected = toWindows1251(
      "                ...\r\n"
      "5-3, 9:7:4, Загрузка программы Brovik\r\n"
      "5-3, 9:7:10,  Передача  импульсов включена, СОМ порт № 2\r\n"
      "5-3, 9:7:11,  Связь установлена, СОМ порт № 2\r\n"
      "5-3, 9:7:52,  Чего-то связь пропала, СОМ порт № 2\r\n"
      "5-3, 9:8:30,  Передача  импульсов отключена, СОМ порт № 2\r\n"
      "5-3, 9:8:41, Закрытие программы Brovik\r\n"
      "                ...\r\n"
      "6-3, 10:0:0, Загрузка программы Brovik");
  EXPECT_EQ(readFile(home_.logPath()), expected);
}

TEST_F(LogFile, LiesInTheHomeFolderUnderItsRussianName) {
  EXPECT_EQ(logPathIn(homeDir()), home_.logPath());
  EXPECT_EQ(logPathIn(homeDir()).filename().string(), "Бровик Р-130.txt");
}

TEST_F(LogFile, FileRemovedBetweenRecordsStartsAgainWithoutBreak) {
  log_.WriteLogRecord(LogEvent::PollingOn, {1, 1, 1, 1, 1}, 4);
  fs::remove(home_.logPath());
  log_.WriteLogRecord(LogEvent::LinkLost, {1, 1, 1, 1, 2}, 4);
  EXPECT_EQ(readFile(home_.logPath()),
            toWindows1251("1-1, 1:1:2,  Чего-то связь пропала, СОМ порт № 4"));
}

TEST_F(LogFile, DirectoryAtThePathTakesNothingAndHarmsNothing) {
  fs::create_directory(home_.logPath());
  log_.WriteLogRecord(LogEvent::ProgramLoaded, {1, 1, 1, 1, 1}, 2);
  EXPECT_TRUE(fs::is_directory(home_.logPath()));
  EXPECT_TRUE(fs::is_empty(home_.logPath()));
}

TEST_F(LogFile, MissingFolderLosesTheRecordSilently) {
  EventLogFile nowhere(home_.root() / "no-such-folder" / "log.txt");
  nowhere.WriteLogRecord(LogEvent::ProgramLoaded, {1, 1, 1, 1, 1}, 2);
  EXPECT_FALSE(fs::exists(home_.root() / "no-such-folder"));
}

// A FIFO at the log path: without a reader the record is lost at once (the writer must
// not wait for one: that would hang the program); with a reader the record reaches it, on
// a line of its own as in a file that exists.
TEST_F(LogFile, AFifoAtThePathNeverHoldsTheWriter) {
  ASSERT_EQ(::mkfifo(home_.logPath().c_str(), 0600), 0);
  const testing::ChildEnd child = testing::runChild(
      [&] {
        log_.WriteLogRecord(LogEvent::ProgramLoaded, {1, 1, 1, 1, 1}, 2);
        return 0;
      },
      std::chrono::seconds(10));
  EXPECT_FALSE(child.timedOut) << "the writer waited for a reader";
  EXPECT_EQ(child.exitCode, 0);

  const int reader = ::open(home_.logPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  log_.WriteLogRecord(LogEvent::PollingOn, {1, 1, 1, 1, 2}, 2);
  char buffer[256];
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            formatLogRecord(LogEvent::PollingOn, {1, 1, 1, 1, 2}, 2, true));
  EXPECT_TRUE(fs::is_fifo(home_.logPath()));
}

// Under a file-size limit a writer that ignores SIGXFSZ, as the program does, keeps what
// fits of a record, loses the rest and goes on; the next record that fits starts on a
// line of its own. One that does not ignore the signal dies of it.
TEST_F(LogFile, TheFileSizeLimitCutsRecordsButNotTheWriter) {
  log_.WriteLogRecord(LogEvent::ProgramLoaded, {1, 1, 1, 1, 1}, 2);
  const std::string first = readFile(home_.logPath());
  const auto limitAt = [](std::uintmax_t bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };

  const testing::ChildEnd survivor = testing::runChild(
      [&] {
        ignoreWriteSignals();
        rlimit unlimited{};
        if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0 || !limitAt(first.size() + 10)) return 10;
        log_.WriteLogRecord(LogEvent::PollingOn, {1, 1, 1, 1, 2}, 2);        // 10 bytes fit
        log_.WriteLogRecord(LogEvent::LinkEstablished, {1, 1, 1, 1, 3}, 2);  // nothing fits
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 11;
        log_.WriteLogRecord(LogEvent::LinkLost, {1, 1, 1, 1, 4}, 2);
        return 0;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(survivor.signal, 0);
  EXPECT_EQ(survivor.exitCode, 0);
  EXPECT_EQ(readFile(home_.logPath()),
            first + formatLogRecord(LogEvent::PollingOn, {1, 1, 1, 1, 2}, 2, true).substr(0, 10) +
                formatLogRecord(LogEvent::LinkLost, {1, 1, 1, 1, 4}, 2, true));

  const testing::ChildEnd unguarded = testing::runChild(
      [&] {
        if (!limitAt(fs::file_size(home_.logPath()))) return 10;
        log_.WriteLogRecord(LogEvent::PollingOff, {1, 1, 1, 1, 5}, 2);
        return 0;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(unguarded.signal, SIGXFSZ);
}

// A FIFO whose reader comes and goes: a record may find the reader at the open and gone
// at the write. A writer that ignores SIGPIPE, as the program does, loses that record and
// goes on. (Not ignoring it, the writer dies within a few thousand records here.)
TEST_F(LogFile, AFifoWhoseReaderLeavesNeverEndsTheWriter) {
  ASSERT_EQ(::mkfifo(home_.logPath().c_str(), 0600), 0);
  int status[2];
  ASSERT_EQ(::pipe(status), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(status[0]);
    for (;;) {  // until killed: wait for a writer, take a little, leave
      const int fd = ::open(home_.logPath().c_str(), O_RDONLY);
      char byte;
      if (fd >= 0 && ::read(fd, &byte, 1) == 1) {
        [[maybe_unused]] const ssize_t n = ::write(status[1], "r", 1);
      }
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(status[1]);
  const testing::ChildEnd writer = testing::runChild(
      [&] {
        ignoreWriteSignals();
        for (int i = 0; i < 100000; ++i)
          log_.WriteLogRecord(LogEvent::LinkLost, {1, 1, 1, 1, 1}, 2);
        return 0;
      },
      std::chrono::seconds(60));
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  char byte = 0;
  const bool readerGotRecords = ::read(status[0], &byte, 1) == 1;
  ::close(status[0]);
  EXPECT_FALSE(writer.timedOut);
  EXPECT_EQ(writer.signal, 0);
  EXPECT_EQ(writer.exitCode, 0);
  EXPECT_TRUE(readerGotRecords) << "the reader never met the writer: nothing was tried";
}

TEST_F(LogFile, ReadOnlyFileGetsNothing) {
  // Root writes to read-only files, so the write is tried by an unprivileged child.
  log_.WriteLogRecord(LogEvent::ProgramLoaded, {1, 1, 1, 1, 1}, 2);
  const std::string before = readFile(home_.logPath());
  fs::permissions(home_.logPath(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The child must reach the file through the folders.
  fs::permissions(home_.root(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(home_.home(), fs::perms::others_exec, fs::perm_options::add);
  const testing::ChildResult child = testing::runUnprivileged([&] {
    if (::access(home_.logPath().c_str(), R_OK) != 0) return 5;  // cannot even see the file
    if (::access(home_.logPath().c_str(), W_OK) == 0) return 4;  // still writable: no test
    log_.WriteLogRecord(LogEvent::PollingOn, {1, 1, 1, 1, 2}, 2);
    return 0;  // the writer came back: nothing was thrown
  });
  if (child.exitCode == 125)
    GTEST_SKIP() << "cannot drop privileges to run as an unprivileged user";
  ASSERT_EQ(child.exitCode, 0) << child.errorOutput;
  EXPECT_EQ(readFile(home_.logPath()), before);
}

}  // namespace
}  // namespace brovik
