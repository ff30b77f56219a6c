#pragma once

// brovik-line and dez-sim as child processes: the fixture of the tests that run them,
// with a temporary home for the port map, and helpers for their output.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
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

  TempHome home_;
  std::unique_ptr<ChildProcess> sim_;
};

}  // namespace brovik::testing
