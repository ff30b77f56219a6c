#pragma once

// The command line of brovik-line: its commands, their options and the help text.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "check_run.h"
#include "log_view.h"
#include "map_command.h"
#include "serial_tree.h"

namespace brovik::line {

struct PortsCommand {
  FsRoots roots;
};
struct MapCommand {
  MapRequest request;
  FsRoots roots;
};
struct UnmapCommand {
  std::string port;
};
struct HelpCommand {};
struct VersionCommand {};

// What the command line asks for; a usage error carries its text.
struct UsageError {
  std::string message;
  bool check = false;  // an error in a check's command line, which exits as a plugin does
  bool json = false;   // --json was among the check's arguments
};

using Command = std::variant<CheckOptions, PortsCommand, MapCommand, UnmapCommand, LogOptions,
                             HelpCommand, VersionCommand, UsageError>;

// Reads the arguments after the program name. "--name value" and "--name=value" both
// work; a later option of the same name wins; "--" ends the options.
Command parseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string usageText();

// "brovik-line 1.0".
std::string versionText();

}  // namespace brovik::line
