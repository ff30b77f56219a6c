#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brovik {

// A process that has a device open.
struct PortHolder {
  pid_t pid = 0;
  std::string command;  // its name as /proc gives it (comm)
  bool locked = false;  // it holds a lock on the device, as the port layer takes one
};

// The processes other than this one that hold the device, as far as procRoot (/proc)
// shows them: those with a lock on it when any has one, otherwise every process with
// a descriptor open on it. Processes of other users stay hidden from an unprivileged
// caller. Sorted by pid; empty when none is seen or the device cannot be looked at.
std::vector<PortHolder> findPortHolders(const std::filesystem::path& device,
                                        const std::filesystem::path& procRoot = "/proc");

// "brovik (pid 1234), minicom (pid 99)".
std::string holdersText(const std::vector<PortHolder>& holders);

}  // namespace brovik
