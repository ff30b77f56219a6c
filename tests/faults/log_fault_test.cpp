#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unprivileged.h"
#include "fault_window.h"
#include "log/log_path.h"
#include "port/process/user_dirs.h"

namespace brovik::testing {
namespace {

// An earlier run's records, for a log that exists before the window opens.
constexpr std::string_view kEarlierLoadedLine = "4-3, 18:0:0, Загрузка программы Brovik";
constexpr std::string_view kEarlierLinkLostLine =
    "4-3, 18:0:5,  Чего-то связь пропала, СОМ порт № 2";

// Bytes of Start's record that still fit where a fault strikes in the middle of it.
constexpr std::size_t kFits = 20;

// The records after Start's when only Start's record met the fault.
std::string recordsAfterStart() {
  return appendedLine(kLinkEstablishedLine) + appendedLine(kLinkLostLine) +
         appendedLine(kPollingOffLine);
}

// A fault of the log. make() sets it up before the window opens, so that every record
// meets it unless beforeStart() and afterStart() make it strike Start's record only.
class LogFault {
 public:
  virtual ~LogFault() = default;
  // The path the window logs to. Where the fault cannot be made, unavailable says why.
  virtual fs::path make(const TempHome& home) = 0;
  virtual void beforeStart() {}
  virtual void afterStart() {}
  // Checks what the path holds at the end.
  virtual void check(const fs::path& path) = 0;

  std::string unavailable;
};

// A read-only log file: nothing reaches it. As root, the test's thread is held to the
// file's permissions like any user.
class ReadOnlyFile final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    const fs::path path = home.logPath();
    std::ofstream(path, std::ios::binary) << earlier_;
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    bind_.emplace();
    if (!bind_->bound()) unavailable = "cannot set the privilege to write read-only files aside";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      ADD_FAILURE() << "the read-only log can still be written";
    }
    return path;
  }
  void check(const fs::path& path) override {
    EXPECT_EQ(fileBytes(path), earlier_);
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

 private:
  const std::string earlier_ = logFileOf({kRunSeparatorLine, kEarlierLoadedLine});
  std::optional<FilePermissionsBind> bind_;
};

class DirectoryAtThePath final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    fs::create_directory(home.logPath());
    return home.logPath();
  }
  void check(const fs::path& path) override {
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
  }
};

// HOME names a folder that does not exist: the log's folder is missing, and nothing
// creates it.
class HomeMissing final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    missing_ = home.root() / "gone";
    ::setenv("HOME", missing_.c_str(), 1);  // the temporary home restores it
    const fs::path path = logPathIn(homeDir());
    EXPECT_EQ(path.parent_path(), missing_);
    return path;
  }
  void check(const fs::path&) override { EXPECT_FALSE(fs::exists(missing_)); }

 private:
  fs::path missing_;
};

// Every write fails with ENOSPC.
class LinkToDevFull final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    fs::create_symlink("/dev/full", home.logPath());
    return home.logPath();
  }
  void check(const fs::path& path) override {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(fs::read_symlink(path), "/dev/full");
  }
};

// Nobody reads: a record must neither wait for a reader nor stay anywhere.
class FifoWithoutReader final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    EXPECT_EQ(::mkfifo(home.logPath().c_str(), 0600), 0);
    return home.logPath();
  }
  void check(const fs::path& path) override {
    EXPECT_TRUE(fs::is_fifo(path));
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "a record waits in the FIFO";
    ::close(reader);
  }
};

// A reader takes the records as they come (a technician watching the log live): each
// record reaches it on a line of its own.
class FifoWithAReader final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    EXPECT_EQ(::mkfifo(home.logPath().c_str(), 0600), 0);
    reader_ = ::open(home.logPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_, 0);
    return home.logPath();
  }
  ~FifoWithAReader() override {
    if (reader_ >= 0) ::close(reader_);
  }
  void check(const fs::path& path) override {
    EXPECT_TRUE(fs::is_fifo(path));
    std::string stream;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(reader_, chunk, sizeof chunk)) > 0) {
      stream.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(stream, appendedLine(kRunSeparatorLine) + appendedLine(kLoadedLine) +
                          appendedLine(kPollingOnLine) + recordsAfterStart());
  }

 private:
  int reader_ = -1;
};

// The file-size limit falls in the middle of Start's record. Like the program, the test
// process ignores SIGXFSZ, so the write past the limit fails with EFBIG.
class FileSizeLimit final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    path_ = home.logPath();
    return path_;
  }
  void beforeStart() override {
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(fs::file_size(path_) + kFits);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    limited_ = true;
  }
  void afterStart() override {
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    limited_ = false;
  }
  ~FileSizeLimit() override { afterStart(); }
  void check(const fs::path& path) override {
    EXPECT_EQ(fileBytes(path), logFileOf({kRunSeparatorLine, kLoadedLine}) +
                                   appendedLine(kPollingOnLine).substr(0, kFits) +
                                   recordsAfterStart());
  }

 private:
  fs::path path_;
  rlimit saved_{};
  bool limited_ = false;
};

// The log lies on a small disk of its own that fills up in the middle of Start's record:
// the log's last block has room for kFits more bytes, and a filler takes every free
// block. The filler goes right after Start.
class DiskFillsUp final : public LogFault {
 public:
  fs::path make(const TempHome& home) override {
    disk_ = home.root() / "disk";
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=64k,mode=0700") != 0) {
      unavailable = "cannot mount a small tmpfs: " + std::string(::strerror(errno));
      return disk_;
    }
    mounted_ = true;
    struct statvfs disk {};
    EXPECT_EQ(::statvfs(disk_.c_str(), &disk), 0);
    const std::size_t block = disk.f_bsize;
    // An earlier run's records, as many as make the window's first record end kFits
    // bytes before the end of a block.
    const std::string loaded = appendedLine(kRunSeparatorLine) + appendedLine(kLoadedLine);
    std::string earlier = logFileOf({kRunSeparatorLine, kEarlierLoadedLine});
    while (earlier.size() < block) earlier += appendedLine(kEarlierLinkLostLine);
    earlier_ = earlier.substr(0, block - kFits - loaded.size());
    const fs::path path = disk_ / std::string(kLogFileName);
    std::ofstream(path, std::ios::binary) << earlier_;
    return path;
  }
  void beforeStart() override {
    const int fd = ::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int e = errno;
    ::close(fd);
    ASSERT_EQ(e, ENOSPC);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &disk), 0);
    ASSERT_EQ(disk.f_bavail, 0u);
  }
  void afterStart() override { fs::remove(disk_ / "filler"); }
  ~DiskFillsUp() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  void check(const fs::path& path) override {
    EXPECT_EQ(fileBytes(path),
              earlier_ + appendedLine(kRunSeparatorLine) + appendedLine(kLoadedLine) +
                  appendedLine(kPollingOnLine).substr(0, kFits) + recordsAfterStart());
  }

 private:
  fs::path disk_;
  bool mounted_ = false;
  std::string earlier_;
};

struct LogCase {
  const char* name;
  std::unique_ptr<LogFault> (*make)();
  friend void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }
};

template <typename Fault>
std::unique_ptr<LogFault> makeFault() {
  return std::make_unique<Fault>();
}

class LogFaults : public FaultTest, public ::testing::WithParamInterface<LogCase> {};

// A log that cannot take a record, or all of one, shows no box and disturbs nothing: the
// window polls, answers and logs on as if the record had been written.
TEST_P(LogFaults, NoBoxAndPollingGoesOn) {
  const std::unique_ptr<LogFault> fault = GetParam().make();
  const fs::path path = fault->make(home_);
  if (!fault->unavailable.empty()) GTEST_SKIP() << fault->unavailable;
  ASSERT_FALSE(HasFailure());
  openWindow(path);
  ASSERT_TRUE(waitUntil([&] { return form_->Start->isEnabled(); }, kAnswerMs));
  fault->beforeStart();
  form_->Start->click();
  fault->afterStart();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_TRUE(waitUntil([&] { return state_.replyStreak >= 1; }, 5000));
  expectResponsive("after Start");
  EXPECT_EQ(state_.mode, PollMode::Polling);
  EXPECT_TRUE(waitUntil([&] { return panelText(kPanelLink) == "Связь установлена"; }, 1000));
  // The far end falls silent: the second silent poll loses the link.
  peer().answering = false;
  EXPECT_TRUE(waitUntil([&] { return state_.silentPolls >= 2; }, 5000));
  expectResponsive("after the link was lost");
  click(form_->Stop);

  EXPECT_GE(peer().polls().size(), 3u);
  EXPECT_TRUE(boxes_.boxes().empty());
  fault->check(path);
}

const LogCase kLogCases[] = {
    {"ReadOnlyFile", makeFault<ReadOnlyFile>},
    {"DirectoryAtThePath", makeFault<DirectoryAtThePath>},
    {"HomeMissing", makeFault<HomeMissing>},
    {"LinkToDevFull", makeFault<LinkToDevFull>},
    {"FifoWithoutReader", makeFault<FifoWithoutReader>},
    {"FifoWithAReader", makeFault<FifoWithAReader>},
    {"FileSizeLimitInTheMiddleOfARecord", makeFault<FileSizeLimit>},
    {"DiskFillsUpInTheMiddleOfARecord", makeFault<DiskFillsUp>},
};

INSTANTIATE_TEST_SUITE_P(Faults, LogFaults, ::testing::ValuesIn(kLogCases), CaseName());

}  // namespace
}  // namespace brovik::testing
