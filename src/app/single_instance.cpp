#include "app/single_instance.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace brovik {
namespace {

char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The kernel names an executable file that was removed after the process started (an
// upgrade replaces the program's file) by its old path followed by this.
constexpr std::string_view kRemovedSuffix = " (deleted)";

// The executable that an exe link names, by the path it had when the process started: a
// copy that runs from a replaced file is still a copy of the program at that path. A
// file whose name really ends in the suffix is still there under that name.
bool readExecutableName(const std::filesystem::path& link, std::string& name) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink(link, ec);
  if (ec) return false;
  name = p.string();
  if (name.ends_with(kRemovedSuffix) &&
      !std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
    name.resize(name.size() - kRemovedSuffix.size());
  }
  return true;
}

bool isPid(const char* name, pid_t& pid) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
  return true;
}

}  // namespace

bool sameExecutableName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

bool anotherCopyRunning(const std::string& ownExe, pid_t selfPid,
                        const std::filesystem::path& procRoot) {
  DIR* dir = ::opendir(procRoot.c_str());
  if (dir == nullptr) return false;  // no process list: nothing found
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!isPid(entry->d_name, pid) || pid == selfPid) continue;
    std::string exe;
    if (!readExecutableName(procRoot / entry->d_name / "exe", exe)) continue;
    if (sameExecutableName(exe, ownExe)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool SingleInstanceGuard() {
  std::string ownExe;
  if (!readExecutableName("/proc/self/exe", ownExe)) return false;
  return anotherCopyRunning(ownExe, ::getpid());
}

}  // namespace brovik
