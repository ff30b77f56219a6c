#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "port/map/holders.h"

namespace brovik {

// How diagnostics name a port: "COM2 (/dev/ttyS1)", or the device alone when no port
// name leads to it.
std::string portLabel(const std::string& port, const std::string& device);

// Why a port could not be opened or set up, for the program to tell: the port layer says
// nothing itself. Empty (no kind) when nothing failed.
struct OpenFailure {
  // The open: "not-a-port-name", "held", "missing", "gone", "leftover", "forbidden",
  // "not-a-tty" or "other". The setup after it: "not-non-blocking", "settings-unread",
  // "settings-refused", "settings-unread-back" or "settings-not-taken".
  std::string kind;
  int sysErrno = 0;                 // the errno that the failing call gave
  std::string device;               // the device, as the port's name led to it
  std::string message;              // the port as `what` names it, then why; empty when
                                    // there is nothing to tell (a handle that is not open)
  std::vector<PortHolder> holders;  // the programs that hold it, for "held", looked up once

  bool failed() const { return !kind.empty(); }
};

// Tells the errno of a failed open of device apart: EBUSY or EWOULDBLOCK held by another
// program (with the holders that the lock table shows), ENOENT missing (a map entry that
// leads nowhere named as such), ENODEV or ENXIO gone, ESTALE a map entry that a gateway
// simulator left, EACCES or EPERM forbidden (with the group to join), ENOTTY not a
// terminal; EIO, a port that does not answer, is one of the others.
OpenFailure describeOpenFailure(int e, const std::string& what,
                                const std::filesystem::path& device);

}  // namespace brovik
