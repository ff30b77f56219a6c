// Whether a process runs the brovik program: one rule for the window's guard and for a
// reader of the window's view, on process lists of the test's making and on real ones.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_home.h"
#include "common/unprivileged.h"
#include "port/map/program_identity.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

TEST(ProgramIdentity, ByTheExecutablesPathInodeAndReplacement) {
  testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "brovik";
  std::ofstream(program) << "the program";
  std::ofstream(bin / "BROVIK") << "a program at a path that differs in case";
  std::ofstream(bin / "other") << "another program";
  std::ofstream(bin / "brovik2 (deleted)") << "a program whose name ends so";
  struct Case {
    const char* name;
    std::string exe;  // the exe link's target; empty for none (a process gone)
    PathMatch match;
    ProgramBasis basis;
  };
  const std::vector<Case> cases = {
      {"the program's file", program.string(), PathMatch::Exact, ProgramBasis::File},
      {"replaced since it started", program.string() + " (deleted)", PathMatch::Exact,
       ProgramBasis::Upgraded},
      {"another program", (bin / "other").string(), PathMatch::Exact, ProgramBasis::None},
      {"another program, removed", (bin / "other").string() + " (deleted)", PathMatch::Exact,
       ProgramBasis::None},
      {"a path in another case", (bin / "BROVIK").string(), PathMatch::Exact, ProgramBasis::None},
      {"a path in another case, folded", (bin / "BROVIK").string(), PathMatch::Folded,
       ProgramBasis::File},
      {"replaced, in another case, folded", (bin / "BROVIK").string() + " (deleted)",
       PathMatch::Folded, ProgramBasis::Upgraded},
      {"a file whose name ends in the suffix", (bin / "brovik2 (deleted)").string(),
       PathMatch::Exact, ProgramBasis::None},
      {"a process gone", "", PathMatch::Exact, ProgramBasis::None},
  };
  pid_t pid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++pid;
    if (!c.exe.empty()) {
      fs::create_directories(proc / std::to_string(pid));
      fs::create_symlink(c.exe, proc / std::to_string(pid) / "exe");
      std::ofstream(proc / std::to_string(pid) / "comm") << "brovik\n";
    }
    EXPECT_EQ(programBasis(proc, pid, program, true, c.match), c.basis);
  }
  EXPECT_EQ(programBasis(proc, 0, program, true), ProgramBasis::None);
  EXPECT_EQ(programBasis(proc, 101, "", true), ProgramBasis::None);
}

// A file mounted over the program's path in a mount namespace of its own shows that path
// in the exe link; the file itself is another.
TEST(ProgramIdentity, AFileMountedOverThePathIsNotTheProgram) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "mount namespaces need root";
  testing::TempHome home;
  const fs::path program = home.root() / "brovik";
  const fs::path impostor = home.root() / "impostor";
  fs::copy_file("/bin/sleep", program);
  fs::copy_file("/bin/sleep", impostor);
  const auto start = [&](bool mounted) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (mounted && (::unshare(CLONE_NEWNS) != 0 ||
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      ::mount(impostor.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
        ::_exit(125);
      }
      ::execl(program.c_str(), "brovik", "60", nullptr);
      ::_exit(126);
    }
    return pid;
  };
  const auto basisOnceRunning = [&](pid_t pid) {
    // Until the exec is done, the exe link is the test program's.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return programBasis("/proc", pid, program, false);
  };
  const pid_t real = start(false);
  const pid_t mounted = start(true);
  EXPECT_EQ(basisOnceRunning(real), ProgramBasis::File);
  EXPECT_EQ(basisOnceRunning(mounted), ProgramBasis::None);
  for (const pid_t pid : {real, mounted}) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "it ran: exit " << WEXITSTATUS(status);
  }
}

}  // namespace
}  // namespace brovik
