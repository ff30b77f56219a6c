#include "app/command_line.h"

#include <fcntl.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include "brovik/version.h"
#include "common/english_environment.h"
#include "common/temp_home.h"

extern char** environ;

namespace brovik {
namespace {

namespace fs = std::filesystem;
using Action = CommandLine::Action;

TEST(CommandLine, HelpVersionQtOptionsAndTheRest) {
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {{}, Action::Run, {}},
      {{"--help"}, Action::Help, {}},
      {{"--version"}, Action::Version, {}},
      {{"-platform", "xcb", "--version", "--help"}, Action::Version, {}},  // the first decides
      {{"bogus", "--help"}, Action::Help, {}},
      // Qt's options with their values, in both of the spellings Qt accepts
      {{"-platform", "offscreen", "-display", ":1", "-style", "Fusion"}, Action::Run, {}},
      {{"--platform", "xcb", "--display", ":0"}, Action::Run, {}},
      {{"-qwindowgeometry", "640x480+0+0", "-stylesheet=a.qss", "-style=fusion"}, Action::Run, {}},
      {{"-reverse", "-sync", "-nograb"}, Action::Run, {}},
      // a value that looks like an option is still the value
      {{"-qwindowtitle", "--help"}, Action::Run, {}},
      {{"-platform"}, Action::Run, {}},  // the value is missing: Qt's business
      // everything else is noted, in order
      {{"COM3", "-platform", "xcb", "-h", "--com=3"}, Action::Run, {"COM3", "-h", "--com=3"}},
      {{"-platforms", "xcb"}, Action::Run, {"-platforms", "xcb"}},
      {{"---platform", "xcb"}, Action::Run, {"---platform", "xcb"}},
      {{""}, Action::Run, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = readCommandLine(c.args);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.unknown, c.unknown);
  }
}

TEST(CommandLine, NoteNamesEveryUnknownArgumentOnOneLine) {
  EXPECT_EQ(unknownArgumentsNote({}), "");
  const std::string note = unknownArgumentsNote({"COM3", "-h"});
  EXPECT_EQ(note.find('\n'), note.size() - 1) << note;
  EXPECT_NE(note.find("\"COM3\", \"-h\""), std::string::npos) << note;
  EXPECT_TRUE(note.starts_with("brovik: ")) << note;
}

TEST(CommandLine, VersionComesFromTheBuild) {
  EXPECT_EQ(versionText(), "brovik " + std::string(kVersion) + "\n");
  EXPECT_FALSE(kVersion.empty());
}

// ---- The program as a process
// ----------------------------------------------------------------------------

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The environment of the tests without a display: neither X11 nor Wayland nor a Qt
// platform chosen through the environment; English messages.
std::vector<std::string> environmentWithoutDisplay() {
  std::vector<std::string> english = brovik::test::englishEnvironment();
  std::vector<std::string> env;
  for (const std::string& entry : english) {
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("QT_QPA_PLATFORM=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  return env;
}

// A copy of the program at a path of the test's own (so that no other test's copy counts
// as another copy), run with stdout and stderr in files.
class Program {
 public:
  // Standard output goes to out when given (as by "> out"), else to outputs.out.
  Program(const fs::path& exe, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const fs::path& outputs, const fs::path& out = {})
      : out_(out.empty() ? fs::path(outputs.string() + ".out") : out),
        err_(outputs.string() + ".err") {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> cenv;
    for (std::string& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit code (128 + the signal for a killed one), or -1 while it still runs after ms.
  int waitExit(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  }
  bool started() const { return pid_ > 0; }
  std::string output() const { return readFile(out_); }
  std::string errors() const { return readFile(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// True once the file holds text, within a wide margin.
bool waitForText(const fs::path& file, std::string_view text) {
  for (int i = 0; i < 1000; ++i) {
    if (readFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ProgramCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.root() / "bin");
    fs::copy_file(BROVIK_EXE, exe_);
  }

  testing::TempHome home_;
  const fs::path exe_ = home_.root() / "bin" / "brovik";
};

// No display, and another copy holding the line: --help and --version still answer, so
// they come before the single-instance guard and before Qt.
TEST_F(ProgramCommandLine, HelpAndVersionAnswerWithoutDisplayBeforeTheGuard) {
  std::vector<std::string> offscreen = environmentWithoutDisplay();
  offscreen.emplace_back("QT_QPA_PLATFORM=offscreen");
  Program running(exe_, {}, offscreen, home_.root() / "running");
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(waitForText(home_.logPath(), "..."));  // its window is up

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: brovik"},
      {{"--version"}, "brovik " + std::string(kVersion) + "\n"},
      {{"-platform", "xcb", "--version"}, "brovik " + std::string(kVersion) + "\n"},
  };
  const std::string logBefore = readFile(home_.logPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Program asked(exe_, c.args, environmentWithoutDisplay(), home_.root() / "asked");
    ASSERT_TRUE(asked.started());
    EXPECT_EQ(asked.waitExit(20000), 0);
    EXPECT_TRUE(asked.output().starts_with(c.expected)) << asked.output();
    EXPECT_EQ(asked.errors(), "");
  }
  EXPECT_EQ(readFile(home_.logPath()), logBefore);  // no trace in the log
  EXPECT_EQ(running.waitExit(0), -1);

  // Without the options, the same start finds the running copy.
  Program second(exe_, {}, offscreen, home_.root() / "second");
  EXPECT_EQ(second.waitExit(20000), 1);
}

// Text that cannot be written is a write error, as with the GNU tools; its exit code is
// 2, as 1 says that another copy was running.
TEST_F(ProgramCommandLine, HelpAndVersionThatCannotBeWrittenAreAWriteError) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    Program asked(exe_, {option}, environmentWithoutDisplay(), home_.root() / "asked", "/dev/full");
    ASSERT_TRUE(asked.started());
    EXPECT_EQ(asked.waitExit(20000), kExitOutputLost);
    EXPECT_EQ(asked.errors(), "brovik: write error: No space left on device\n");
  }
  EXPECT_NE(kExitOutputLost, 1);
}

// Unknown arguments are noted and the window starts anyway; Qt's options reach Qt (here
// the platform: without a display, nothing else would let the window start).
TEST_F(ProgramCommandLine, UnknownArgumentsAreNotedAndTheWindowStarts) {
  const fs::path outputs = home_.root() / "program";
  Program program(exe_, {"COM3", "-platform", "offscreen", "-style", "Fusion", "--bogus"},
                  environmentWithoutDisplay(), outputs);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(waitForText(outputs.string() + ".err", "\n")) << program.errors();
  ASSERT_TRUE(waitForText(home_.logPath(), "..."));  // the window is up and logged its load
  EXPECT_EQ(program.waitExit(0), -1);

  const std::string errors = program.errors();
  const std::string note = errors.substr(0, errors.find('\n'));  // before anything of Qt's
  EXPECT_NE(note.find("\"COM3\", \"--bogus\""), std::string::npos) << errors;
  for (const char* qt : {"platform", "offscreen", "style", "Fusion"}) {
    EXPECT_EQ(note.find(qt), std::string::npos) << qt << " in " << errors;
  }
  EXPECT_EQ(program.output(), "");
}

}  // namespace
}  // namespace brovik
