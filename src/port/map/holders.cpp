#include "port/map/holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "port/process/language.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// A pid as the lock table writes it, or 0.
pid_t pidOf(const std::string& text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), digit)) return 0;
  return static_cast<pid_t>(std::stol(text));
}

// The pids with a lock on the file of st, from the lock table: lines such as
// "1: FLOCK  ADVISORY  WRITE 1442 00:1b:3 0 EOF", the file given as major:minor of
// its file system (hexadecimal) and inode. A process waiting for a lock ("->") holds none.
std::set<pid_t> lockingPids(const fs::path& procRoot, const struct stat& st) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::set<pid_t> pids;
  std::ifstream in(procRoot / "locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> where) || where != file) continue;
    if (const pid_t p = pidOf(pid)) pids.insert(p);
  }
  return pids;
}

}  // namespace

std::string processCommand(const fs::path& procRoot, pid_t pid) {
  std::ifstream in(procRoot / std::to_string(pid) / "comm");
  std::string command;
  std::getline(in, command);
  return command;
}

std::vector<PortHolder> findPortHolders(const fs::path& device, const fs::path& procRoot) {
  std::vector<PortHolder> holders;
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0) return holders;
  std::error_code ec;
  for (const pid_t pid : lockingPids(procRoot, target)) {
    // A lock outlives its taker when the descriptor went on to a child: the taker is gone.
    if (fs::exists(procRoot / std::to_string(pid), ec)) {
      const std::string command = processCommand(procRoot, pid);
      holders.push_back({pid, command.empty() ? "?" : command});
    }
  }
  return holders;  // in pid order, as the set gave them
}

std::string holdersText(const std::vector<PortHolder>& holders) {
  std::string text;
  for (const PortHolder& h : holders) {
    if (!text.empty()) text += ", ";
    text += fill(_("{1} (pid {2})"), {h.command, std::to_string(h.pid)});
  }
  return text;
}

std::string heldByText(const std::vector<PortHolder>& holders, int refusal) {
  if (!holders.empty()) return holdersText(holders);
  return refusal == EBUSY ? _("the port's exclusive flag is set, holder unknown")
                          : _("a lock on the port, holder unknown");
}

}  // namespace brovik
