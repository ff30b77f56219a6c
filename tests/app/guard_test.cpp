#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/single_instance.h"
#include "common/temp_home.h"

extern char** environ;

namespace brovik {
namespace {

namespace fs = std::filesystem;

TEST(Guard, NamesCompareWholeWithOnlyAsciiLettersFolded) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/usr/bin/brovik", "/usr/bin/brovik", true},
      {"/usr/bin/brovik", "/USR/Bin/BROVIK", true},
      {"/opt/Бровик/brovik", "/opt/бровик/brovik", false},  // Cyrillic is not folded
      {"/usr/bin/brovik", "brovik", false},                 // a bare name is not the path
      {"/usr/bin/brovik", "/usr/bin/brovik2", false},
      {"/usr/bin/brovik", "/usr/bin/brovi", false},
      {"/usr/bin/a[b", "/usr/bin/A{B", false},  // only letters fold: '[' is not '{'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameExecutableName(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(Guard, ProcessListSkipsItselfAndUnreadableEntries) {
  testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  auto process = [&](const char* pid, const char* exe) {
    fs::create_directories(proc / pid);
    if (exe != nullptr) fs::create_symlink(exe, proc / pid / "exe");
  };
  process("100", "/opt/brovik/brovik");  // this process
  process("200", "/usr/bin/bash");
  process("300", nullptr);                // exe not readable
  process("self", "/opt/brovik/brovik");  // not a process id
  EXPECT_FALSE(anotherCopyRunning("/opt/brovik/brovik", 100, proc));

  process("400", "/opt/BROVIK/Brovik");
  EXPECT_TRUE(anotherCopyRunning("/opt/brovik/brovik", 100, proc));
  EXPECT_FALSE(anotherCopyRunning("/opt/brovik/brovik", 100, home.root() / "no-proc"));
}

// A copy whose file was replaced after it started (an upgrade) counts by the path it had;
// a file whose name really ends in " (deleted)" is another program.
TEST(Guard, ACopyRunningFromAReplacedFileCountsByItsOldPath) {
  testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "brovik (deleted)") << "a program of that name";
  auto process = [&](const char* pid, const fs::path& exe) {
    fs::create_directories(proc / pid);
    fs::create_symlink(exe, proc / pid / "exe");
  };
  const std::string own = (bin / "brovik").string();
  process("100", own);
  process("200", bin / "brovik (deleted)");  // a file of that name
  EXPECT_FALSE(anotherCopyRunning(own, 100, proc));

  process("300", bin / "BROVIK (deleted)");  // removed since it started
  EXPECT_TRUE(anotherCopyRunning(own, 100, proc));
  EXPECT_TRUE(anotherCopyRunning((bin / "brovik (deleted)").string(), 100, proc))
      << "a file of that name runs under that name";
}

// The real program, on the offscreen platform, in the test's temporary home.
class Program {
 public:
  explicit Program(const fs::path& exe) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 while it still runs after ms.
  int waitExit(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int countLoads(const std::string& log) {
  int n = 0;
  for (std::size_t at = log.find("..."); at != std::string::npos; at = log.find("...", at + 3)) ++n;
  return n;
}

bool waitForLoads(const fs::path& log, int count) {
  for (int i = 0; i < 500; ++i) {
    if (countLoads(readFile(log)) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Guard, SecondCopyOfTheSameExecutableLeavesWithCodeOne) {
  testing::TempHome home;
  // Copies at paths of our own, so that no other test's program is taken for a copy.
  const fs::path dir = home.root() / "bin";
  fs::create_directories(dir);
  fs::copy_file(BROVIK_EXE, dir / "brovik");
  fs::copy_file(BROVIK_EXE, dir / "BROVIK");
  fs::create_directories(dir / "other");
  fs::copy_file(BROVIK_EXE, dir / "other" / "brovik");

  Program first(dir / "brovik");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitForLoads(home.logPath(), 1));
  const std::string logBefore = readFile(home.logPath());

  Program second(dir / "brovik");
  EXPECT_EQ(second.waitExit(20000), 1);
  Program caseVariant(dir / "BROVIK");  // the same path but for the case of ASCII letters
  EXPECT_EQ(caseVariant.waitExit(20000), 1);
  EXPECT_EQ(readFile(home.logPath()), logBefore);  // they wrote nothing

  Program elsewhere(dir / "other" / "brovik");  // another path is another program
  EXPECT_TRUE(waitForLoads(home.logPath(), 2));
  EXPECT_EQ(elsewhere.waitExit(300), -1);
  EXPECT_EQ(first.waitExit(0), -1);
}

// An upgrade replaces the program's file while a copy runs: the new file is written
// beside the old one and renamed over it. The running copy's file is gone, and the kernel
// names it by its old path with " (deleted)" behind; a copy of the new file is refused.
TEST(Guard, ASecondCopyIsRefusedAfterTheProgramFileWasReplaced) {
  testing::TempHome home;
  const fs::path dir = home.root() / "bin";
  fs::create_directories(dir);
  fs::copy_file(BROVIK_EXE, dir / "brovik");

  Program first(dir / "brovik");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitForLoads(home.logPath(), 1));
  fs::copy_file(BROVIK_EXE, dir / "brovik.new");
  fs::rename(dir / "brovik.new", dir / "brovik");
  const std::string logBefore = readFile(home.logPath());

  Program second(dir / "brovik");
  EXPECT_EQ(second.waitExit(20000), 1);
  EXPECT_EQ(readFile(home.logPath()), logBefore);  // it wrote nothing
  EXPECT_EQ(first.waitExit(0), -1);
}

}  // namespace
}  // namespace brovik
