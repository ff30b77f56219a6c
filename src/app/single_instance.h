#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>

#include "port/map/program_identity.h"

namespace brovik {

// True when the process list under procRoot holds another process (not selfPid) that runs
// the program at ownExe, by the rule of programBasis: its exe link names ownExe (ASCII
// letters in any case), the same file where both can be looked at; an executable file
// removed or replaced since the process started counts by the path it had. Processes
// whose exe link cannot be read do not count.
bool anotherCopyRunning(const std::string& ownExe, pid_t selfPid,
                        const std::filesystem::path& procRoot = "/proc");

// The program's guard: is another copy of this executable (/proc/self/exe) running?
bool SingleInstanceGuard();

}  // namespace brovik
