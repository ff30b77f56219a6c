#pragma once

// The check's waits: until a deadline unless a stop signal (Ctrl-C, SIGTERM, SIGHUP)
// comes first, and for another check that holds the port to let it go.

#include <filesystem>
#include <vector>

#include "port/map/holders.h"
#include "port/process/deadline.h"

namespace brovik::line {

// Waits until the deadline or a stop signal; the signal's number, or 0 at the deadline.
int waitUntil(Deadline deadline);

// A stop signal that has come and not been taken yet; its number, or 0.
int pendingStopSignal();

// Holders that are all copies of this program: another check, which ends soon.
bool heldByOtherChecks(const std::vector<PortHolder>& holders);

// Whether one of these processes still has the device open: a look at their descriptors
// alone, cheap enough to repeat while waiting (finding the holders looks at every
// process's).
bool stillHeldBy(const std::vector<PortHolder>& holders, const std::filesystem::path& device);

}  // namespace brovik::line
