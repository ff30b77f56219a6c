#include "port/holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace brovik {
namespace {

namespace fs = std::filesystem;

// A /proc entry's name as a pid, or 0.
pid_t pidOf(const std::string& name) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), digit)) return 0;
  return static_cast<pid_t>(std::stol(name));
}

std::string commandOf(const fs::path& procRoot, pid_t pid) {
  std::ifstream in(procRoot / std::to_string(pid) / "comm");
  std::string command;
  std::getline(in, command);
  return command.empty() ? "?" : command;
}

// The pids with a lock on the file of st, from the lock table: lines such as
// "1: FLOCK  ADVISORY  WRITE 1442 00:1b:3 0 EOF", the file given as major:minor of
// its file system (hexadecimal) and inode.
std::set<pid_t> lockingPids(const fs::path& procRoot, const struct stat& st) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::set<pid_t> pids;
  std::ifstream in(procRoot / "locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind)) continue;
    if (kind == "->") fields >> kind;  // a waiter, listed under the lock it waits for
    if (!(fields >> mode >> access >> pid >> where) || where != file) continue;
    if (const pid_t p = pidOf(pid)) pids.insert(p);
  }
  return pids;
}

}  // namespace

std::vector<PortHolder> findPortHolders(const fs::path& device, const fs::path& procRoot) {
  std::vector<PortHolder> holders;
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0) return holders;
  const pid_t self = ::getpid();
  const std::set<pid_t> locking = lockingPids(procRoot, target);

  std::error_code ec;
  for (const fs::directory_entry& process : fs::directory_iterator(procRoot, ec)) {
    const pid_t pid = pidOf(process.path().filename().string());
    if (pid == 0 || pid == self) continue;
    std::error_code fdError;
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) != 0) continue;
      const bool same = S_ISCHR(target.st_mode)
                            ? S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev
                            : st.st_dev == target.st_dev && st.st_ino == target.st_ino;
      if (!same) continue;
      holders.push_back({pid, commandOf(procRoot, pid), locking.contains(pid)});
      break;
    }
  }
  // A locker whose descriptors this user may not see (another user's process) is still
  // named by the lock table.
  for (const pid_t pid : locking) {
    const bool listed = std::any_of(holders.begin(), holders.end(),
                                    [pid](const PortHolder& h) { return h.pid == pid; });
    if (!listed && pid != self && fs::exists(procRoot / std::to_string(pid), ec)) {
      holders.push_back({pid, commandOf(procRoot, pid), true});
    }
  }
  const bool anyLocked =
      std::any_of(holders.begin(), holders.end(), [](const PortHolder& h) { return h.locked; });
  if (anyLocked) std::erase_if(holders, [](const PortHolder& h) { return !h.locked; });
  std::sort(holders.begin(), holders.end(),
            [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return holders;
}

std::string holdersText(const std::vector<PortHolder>& holders) {
  std::string text;
  for (const PortHolder& h : holders) {
    if (!text.empty()) text += ", ";
    text += h.command + " (pid " + std::to_string(h.pid) + ")";
  }
  return text;
}

}  // namespace brovik
