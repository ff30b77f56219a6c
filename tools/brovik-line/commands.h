#pragma once

// The parsers of brovik-line's commands, each reading the arguments after its name.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "option_table.h"

namespace brovik::line {

// A usage error of a command, the message after its name: "map: the device is empty".
UsageError usageError(std::string_view command, const std::string& message);

// What a command's line asks before the command itself: its help, or the usage error that
// its options made; nothing when neither.
std::optional<Command> helpOrError(const ParsedArgs& p, std::string_view command);

// The options of each command, as its parser reads them (unmap has none).
std::span<const Option> checkOptions();
std::span<const Option> portsOptions();
std::span<const Option> mapOptions();
std::span<const Option> logOptions();

Command parseCheck(const std::vector<std::string>& args);
Command parsePorts(const std::vector<std::string>& args);
Command parseMap(const std::vector<std::string>& args);
Command parseUnmap(const std::vector<std::string>& args);
Command parseLog(const std::vector<std::string>& args);

}  // namespace brovik::line
