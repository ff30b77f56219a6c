#pragma once

// Why a check cannot have the port: the open refused, the port map unreadable, or no
// window's view where the check may not open the port; each as the report's error.

#include <filesystem>
#include <optional>
#include <string>

#include "check_report.h"
#include "port/serial/open_failure.h"

namespace brovik::line {

// Why the port could not be opened, in the port layer's words. A device that is missing
// or gone is the line down (CRITICAL); anything else keeps the check from telling
// (UNKNOWN). A port without a UART is told in closer words.
CheckError openError(OpenFailure o, const PortLabel& label, const std::filesystem::path& device);

// The port map that the user may not read, when port has an entry there that cannot be
// looked at; nothing when the map can be read or there is none.
std::optional<CheckError> unreadablePortMap(const std::string& port,
                                            const std::filesystem::path& configDir);

// Why a check that may only read a window's view has nothing to judge: the device missing
// or gone is the line down, as for the open; a device that no window polls is unknown.
CheckError noViewError(const PortLabel& label, const std::filesystem::path& device);

}  // namespace brovik::line
