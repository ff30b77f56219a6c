#pragma once

// The command line of brovik-line: its commands, their options and the help text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check_run.h"
#include "log_view.h"
#include "map_command.h"
#include "serial_tree.h"

namespace brovik::line {

struct PortsCommand {
  FsRoots roots;
  bool json = false;  // one JSON document instead of the text
  // The config folder whose port map names the ports (--config-dir), instead of the
  // user's own.
  std::optional<std::filesystem::path> configDir;
};
struct MapCommand {
  MapRequest request;
  FsRoots roots;
};
struct UnmapCommand {
  std::string port;
};
struct HelpCommand {
  bool check = false;  // the help of check
};
struct VersionCommand {
  bool check = false;  // asked of check
};

// What the command line asks for; a usage error carries its text.
struct UsageError {
  std::string message;
  bool check = false;  // an error in a check's command line, which exits as a plugin does
  bool json = false;   // --json was among the check's arguments
};

using Command = std::variant<CheckOptions, PortsCommand, MapCommand, UnmapCommand, LogOptions,
                             HelpCommand, VersionCommand, UsageError>;

// The name under which the program is the check alone, as monitoring engines run it:
// "check_dez ARGS" is "brovik-line check ARGS".
inline constexpr std::string_view kPluginName = "check_dez";

// Reads the arguments after the program name (the file name it was started by).
// "--name value" and "--name=value" both work; a later option of the same name wins;
// "--" ends the options.
Command parseCommandLine(const std::vector<std::string>& args,
                         std::string_view program = "brovik-line");

// The text of --help.
std::string usageText();

// The text of check --help, for program started as brovik-line or as kPluginName.
std::string checkUsageText(std::string_view program);

// "brovik-line 1.0".
std::string versionText();

}  // namespace brovik::line
