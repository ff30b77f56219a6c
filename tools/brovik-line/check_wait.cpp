/*
 * Waits for a deadline or a stop signal, and reads /proc to tell who has a port open. Both signal
 * functions look at the one descriptor from stopSignalFd() and fetch the number with
 * takeStopSignal(). The two holder functions work on a given list of pids and change nothing.
 */
#include "check_wait.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "port/process/signal_pipe.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

// Device and inode together identify a file; if either stat fails, the answer is false.
bool sameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int waitUntil(Deadline deadline) {
  while (true) {
    const Deadline::Clock::time_point now = Deadline::Clock::now();
    if (deadline.expired(now)) return 0;
    const timespec wait = deadline.asTimespec(now);
    pollfd p{stopSignalFd(), POLLIN, 0};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r > 0) {
      // A wake-up without a signal loops again with the remaining time recomputed, as EINTR does.
      if (const int signal = takeStopSignal()) return signal;
    } else if (r < 0 && errno != EINTR) {
      return 0;
    }
  }
}

int pendingStopSignal() {
  pollfd p{stopSignalFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 ? takeStopSignal() : 0;
}

bool heldByOtherChecks(const std::vector<PortHolder>& holders) {
  // all_of is true for an empty list, which would read as held by checks.
  if (holders.empty()) return false;
  return std::all_of(holders.begin(), holders.end(), [](const PortHolder& h) {
    return sameFile("/proc/" + std::to_string(h.pid) + "/exe", "/proc/self/exe");
  });
}

bool stillHeldBy(const std::vector<PortHolder>& holders, const fs::path& device) {
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0) return false;
  for (const PortHolder& h : holders) {
    // With ec, a process that has ended gives an empty loop instead of an exception.
    std::error_code ec;
    for (const fs::directory_entry& fd :
         fs::directory_iterator("/proc/" + std::to_string(h.pid) + "/fd", ec)) {
      struct stat st {};
      // Comparing st_rdev finds the device under whatever name the holder opened it.
      if (::stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == target.st_rdev)
        return true;
    }
  }
  return false;
}

}  // namespace brovik::line
