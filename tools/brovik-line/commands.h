#pragma once

// The parsers of brovik-line's commands, each reading the arguments after its name.

#include <string>
#include <vector>

#include "cli.h"

namespace brovik::line {

Command parseCheck(const std::vector<std::string>& args);
Command parsePorts(const std::vector<std::string>& args);
Command parseMap(const std::vector<std::string>& args);
Command parseUnmap(const std::vector<std::string>& args);
Command parseLog(const std::vector<std::string>& args);

}  // namespace brovik::line
