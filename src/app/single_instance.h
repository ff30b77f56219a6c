#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>

namespace brovik {

// Whole-text comparison in which only the ASCII letters A-Z and a-z match regardless of
// case; every other byte must be equal.
bool sameExecutableName(const std::string& a, const std::string& b);

// True when the process list under procRoot holds another process (not selfPid) whose
// executable, as its exe link names it, equals ownExe. An executable file removed or
// replaced since the process started counts by the path it had. Processes whose exe link
// cannot be read do not count.
bool anotherCopyRunning(const std::string& ownExe, pid_t selfPid,
                        const std::filesystem::path& procRoot = "/proc");

// The program's guard: is another copy of this executable (/proc/self/exe) running?
bool SingleInstanceGuard();

}  // namespace brovik
