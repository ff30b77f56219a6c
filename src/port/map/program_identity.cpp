#include "port/map/program_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "port/map/holders.h"
#include "port/process/language.h"

namespace brovik {
namespace {

// The kernel names an executable file that was removed after the process started (an
// upgrade replaces the program's file) by its old path followed by this.
constexpr std::string_view kRemovedSuffix = " (deleted)";
// The kernel keeps this much of a process name.
constexpr std::size_t kCommandLength = 15;

char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view basisName(ProgramBasis basis) {
  switch (basis) {
    case ProgramBasis::None:
      return "none";
    case ProgramBasis::File:
      return N_("program file");
    case ProgramBasis::Upgraded:
      return N_("program file replaced by an upgrade");
    case ProgramBasis::NameAndLock:
      return N_("process name and port lock");
  }
  return "none";
}

bool sameExecutableName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

std::optional<std::string> executablePath(const std::filesystem::path& link, bool* removed) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::read_symlink(link, ec);
  if (ec) {
    errno = ec.value();
    return std::nullopt;
  }
  std::string name = p.string();
  const bool gone = name.ends_with(kRemovedSuffix) &&
                    !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  if (gone) name.resize(name.size() - kRemovedSuffix.size());
  if (removed != nullptr) *removed = gone;
  return name;
}

ProgramBasis programBasis(const std::filesystem::path& procRoot, pid_t pid,
                          const std::filesystem::path& program, bool holdsLock, PathMatch match) {
  if (pid <= 0 || program.empty()) return ProgramBasis::None;
  const std::filesystem::path exe = procRoot / std::to_string(pid) / "exe";
  bool removed = false;
  const std::optional<std::string> path = executablePath(exe, &removed);
  if (!path) {
    if (errno != EACCES && errno != EPERM) return ProgramBasis::None;  // gone, or no program
    // Another user's process: its executable is not shown to this user, its name is.
    const std::string name = program.filename().string().substr(0, kCommandLength);
    return holdsLock && !name.empty() && processCommand(procRoot, pid) == name
               ? ProgramBasis::NameAndLock
               : ProgramBasis::None;
  }
  if (*path != program.string()) {
    const bool folded = match == PathMatch::Folded && sameExecutableName(*path, program.string());
    if (!folded) return ProgramBasis::None;
    return removed ? ProgramBasis::Upgraded : ProgramBasis::File;
  }
  if (removed) return ProgramBasis::Upgraded;
  // The same path: the same file too, where both can be looked at.
  struct stat running {};
  struct stat file {};
  if (::stat(exe.c_str(), &running) == 0 && ::stat(program.c_str(), &file) == 0 &&
      (running.st_dev != file.st_dev || running.st_ino != file.st_ino)) {
    return ProgramBasis::None;
  }
  return ProgramBasis::File;
}

}  // namespace brovik
