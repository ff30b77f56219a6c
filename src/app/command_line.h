#pragma once

// The program's command line, read before anything else starts: --help and --version
// are answered without a display, a port or the log. The program takes no arguments of
// its own; Qt's options (-platform NAME, -display DISPLAY, -style NAME, ...) are left to
// Qt, and anything else is noted on standard error while the window starts as usual.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik {

struct CommandLine {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  std::vector<std::string> unknown;  // for Run: the arguments that are neither ours nor Qt's
};

// Reads the arguments after the program name. The first of --help and --version decides.
CommandLine readCommandLine(const std::vector<std::string_view>& args);

std::string helpText();
std::string versionText();

// The note for unknown arguments, one line with its newline; empty when there are none.
std::string unknownArgumentsNote(const std::vector<std::string>& unknown);

// The exit code when the text of --help or --version could not be written ("write
// error" on standard error); 1 says that another copy was running.
inline constexpr int kExitOutputLost = 2;

// What main() does first: prints the help or the version to standard output and gives
// the exit code 0 (kExitOutputLost when the text could not be written), or notes
// unknown arguments on standard error and gives nothing, so that the program goes on.
std::optional<int> answerCommandLine(int argc, const char* const* argv);

}  // namespace brovik
