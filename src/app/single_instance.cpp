/*
 * Walks the numeric entries of a process list and stops at the first other process that
 * programBasis matches with this executable.
 */
#include "app/single_instance.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>

#include "port/map/program_identity.h"

namespace brovik {
namespace {

// Accepts names made of digits only, which passes over entries such as "self"; pid is written only
// on success.
bool isPid(const char* name, pid_t& pid) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
  return true;
}

}  // namespace

bool anotherCopyRunning(const std::string& ownExe, pid_t selfPid,
                        const std::filesystem::path& procRoot) {
  DIR* dir = ::opendir(procRoot.c_str());
  if (dir == nullptr) return false;  // no process list: nothing found
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!isPid(entry->d_name, pid) || pid == selfPid) continue;
    // No lock names a copy here: one whose executable is hidden does not count.
    if (programBasis(procRoot, pid, ownExe, false, PathMatch::Folded) != ProgramBasis::None) {
      found = true;
      // Leaves the loop rather than the function, so that the directory is still closed.
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool SingleInstanceGuard() {
  const std::optional<std::string> ownExe = executablePath("/proc/self/exe");
  // Without its own path there is nothing to compare, so the program starts.
  if (!ownExe) return false;
  return anotherCopyRunning(*ownExe, ::getpid());
}

}  // namespace brovik
