#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brovik {

// How a process was found to run the brovik program: one rule for the window's guard
// against a second copy and for a reader of the window's view of the line.
enum class ProgramBasis {
  None,         // it does not, or it cannot be told (gone, hidden and not the lock holder)
  File,         // its executable is the program's file: the same path and, where both can be
                // looked at, the same file (device and inode)
  Upgraded,     // its executable had the program's path and was replaced since it started
                // (the kernel shows it as "<path> (deleted)"), as an upgrade does
  NameAndLock,  // its executable is hidden from this user (another user's process): its
                // process name is the program's and it holds the port's lock
};

// "program file", "program file replaced by an upgrade", "process name and port lock",
// "none": how texts and JSON name a basis.
std::string_view basisName(ProgramBasis basis);

// Whole-text comparison in which only the ASCII letters A-Z and a-z match regardless of
// case; every other byte must be equal.
bool sameExecutableName(const std::string& a, const std::string& b);

// The executable that an exe link names, by the path it had when the process started:
// " (deleted)" taken off when the file was removed or replaced since (removed is set
// then). A file whose name really ends in the suffix is still there under that name.
// Nothing when the link cannot be read; errno tells why.
std::optional<std::string> executablePath(const std::filesystem::path& link,
                                          bool* removed = nullptr);

// How the path of a process's executable must match the program's.
enum class PathMatch {
  Exact,   // byte for byte
  Folded,  // the ASCII letters in either case, as the window's guard compares: a copy at
           // such a path is another file and counts by its path alone
};

// Whether process pid, as procRoot shows it, runs the program whose file is program (an
// absolute path, as the program's own exe link gives it): by its exe link where this user
// may read it (the path, matched as match says; for the very same path, the same file
// too where both can be looked at, so that a file mounted over that path in another
// mount namespace is not taken for it), or else, for a process whose executable is hidden
// from this user, by its name (procRoot/PID/comm, the file name cut as the kernel cuts
// it) where holdsLock says it holds the port's lock. Without the lock a hidden executable
// never counts.
ProgramBasis programBasis(const std::filesystem::path& procRoot, pid_t pid,
                          const std::filesystem::path& program, bool holdsLock,
                          PathMatch match = PathMatch::Exact);

}  // namespace brovik
