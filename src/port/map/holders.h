#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brovik {

// A process that holds a device: it has a lock on it, as the port layer takes one.
struct PortHolder {
  pid_t pid = 0;
  std::string command;  // its name as /proc gives it (comm)
};

// The processes with a lock on the device, as the lock table under procRoot (/proc/locks)
// shows them, this one included; those that merely have it open (a pseudo-terminal's far
// end, a program reading it) are no holders. The table names the lockers of every user.
// Sorted by pid; empty when none is seen or the device cannot be looked at.
std::vector<PortHolder> findPortHolders(const std::filesystem::path& device,
                                        const std::filesystem::path& procRoot = "/proc");

// The name of process pid as procRoot/<pid>/comm gives it; empty when it cannot be read.
std::string processCommand(const std::filesystem::path& procRoot, pid_t pid);

// "brovik (pid 1234), minicom (pid 99)".
std::string holdersText(const std::vector<PortHolder>& holders);

// Who holds a port whose open was refused with refusal (EBUSY: the port's exclusive flag;
// EWOULDBLOCK: a lock on it): the holders found, or else what refused the open, with
// "holder unknown".
std::string heldByText(const std::vector<PortHolder>& holders, int refusal);

}  // namespace brovik
