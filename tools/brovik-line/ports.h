#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "serial_tree.h"

namespace brovik::line {

// The version of the layout of ports --json.
inline constexpr int kPortsJsonFormat = 1;

// What COMn leads to, without opening anything.
struct PortEntry {
  int number = 0;
  bool mapped = false;           // the port map has an entry for it, of whatever kind
  std::filesystem::path where;   // the entry's target, the entry that is no link, or /dev/ttyS<n-1>
  std::string entryKind;         // a map entry that is no link: "a folder", "a regular file"...
  std::filesystem::path device;  // the logical path at the end of the links
  bool exists = false;
  int lookError = 0;  // why the device cannot be looked at when it does not exist (errno)
  bool charDevice = false;
  bool tty = false;
  bool pseudoTerminal = false;
  const SerialDevice* serial = nullptr;  // the tty device it is, when sysfs knows it
  bool mayOpen = false;
  std::string accessNote;  // why this user may not open it
  std::string leftover;    // the entry was left by a gateway simulator that has ended: why
  bool real() const { return serial != nullptr && serial->real(); }
};

// COM1 to COM8 by the port map in configDir and the roots.
std::vector<PortEntry> listPorts(const FsRoots& roots, const std::filesystem::path& configDir,
                                 const std::vector<SerialDevice>& devices);

// The whole listing: the ports, then the serial devices that no port leads to.
std::string portsReport(const FsRoots& roots, const std::filesystem::path& configDir);

// The same facts as one JSON document, for a monitoring agent's discovery: "format",
// "port_map" (null when there is none), "ports" (COM1 to COM8 as the listing shows them),
// "devices" (every serial device, with "path", its stable name, and "ports", the COM names
// whose map entries lead to it: none by the defaults COMn = /dev/ttyS<n-1>, since only a
// map names a port on purpose) and "notes" (the listing's notes).
std::string portsJson(const FsRoots& roots, const std::filesystem::path& configDir);

// Why this user may not open a host path that exists: the group it belongs to and
// whether the user is in it. Empty when the user may open it.
std::string accessProblem(const std::filesystem::path& hostPath);

}  // namespace brovik::line
