#pragma once

// brovik-line and dez-sim as child processes: the fixture of the tests that run them,
// with a temporary home for the port map, and helpers for their output.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/temp_home.h"

namespace brovik::testing {

inline const std::string kLinePath = BROVIK_LINE_PATH;
inline const std::string kSimPath = DEZ_SIM_PATH;

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

inline std::string firstLine(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? "" : all.front();
}

inline std::string lastLine(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? "" : all.back();
}

// brovik-line run to its end.
inline ProgramRun line(const std::vector<std::string>& args) {
  return runProgram(kLinePath, args, std::chrono::seconds(60));
}

// A run of brovik-line with its standard output sent to a file, as by "> out".
struct RedirectedRun {
  std::optional<int> exitCode;  // nullopt when it was killed or did not end in time
  std::string err;
  long peakKiB = 0;  // the most memory it took (resident)
};

inline RedirectedRun lineTo(const std::filesystem::path& out, const std::vector<std::string>& args,
                            const std::filesystem::path& errFile) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::vector<std::string> argv{kLinePath};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  RedirectedRun run;
  std::vector<std::string> env = brovik::test::englishEnvironment();
  std::vector<char*> envp = brovik::test::environmentVector(env);
  const int spawned =
      ::posix_spawn(&pid, kLinePath.c_str(), &actions, nullptr, cargv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.peakKiB = usage.ru_maxrss;
  std::ifstream in(errFile);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

class BrovikLine : public ::testing::Test {
 protected:
  // Starts dez-sim on COMn and waits until it has mapped the port; the pty's path.
  std::string startSim(const std::vector<std::string>& args, int com = 2) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--com", std::to_string(com)});
    sim_ = std::make_unique<ChildProcess>(kSimPath, all);
    const auto started = sim_->waitFor("COM" + std::to_string(com) + " -> ");
    EXPECT_TRUE(started) << sim_->errors();
    if (!started) return "";
    std::smatch match;
    static const std::regex pty("-> (/dev/pts/[0-9]+)");
    std::regex_search(*started, match, pty);
    return match.size() > 1 ? match[1].str() : "";
  }

  // The poll lines of a check's output: 'y' answered, 'n' not.
  static std::string answers(const std::string& out) {
    std::string pattern;
    for (const std::string& l : lines(out)) {
      if (l.find("  poll ") == std::string::npos) continue;
      pattern += l.find("  answered") != std::string::npos ? 'y' : 'n';
    }
    return pattern;
  }

  RedirectedRun lineTo(const std::filesystem::path& out, const std::vector<std::string>& args) {
    return testing::lineTo(out, args, home_.root() / "stderr");
  }

  TempHome home_;
  std::unique_ptr<ChildProcess> sim_;
};

}  // namespace brovik::testing
