#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "link/state/link_state.h"

namespace brovik {

// The number of "COM1".."COM8", or 0 for any other name.
int comNumber(std::string_view portName);

// "COM<number>".
std::string comName(int number);

// The device a port number stands for when the map has no entry: /dev/ttyS<number-1>.
std::filesystem::path defaultPortDevice(int number);

// The per-user device map folder: <configDir>/brovik/ports. Its entries are symbolic
// links named COMn that lead to a device by its absolute path.
std::filesystem::path portMapDir(const std::filesystem::path& configDir);

// What "COMn" leads to, found without opening anything.
struct PortResolution {
  // What the port opens: the entry <configDir>/brovik/ports/COMn whenever there is one,
  // of whatever kind (a link, broken or in a loop, a folder, a file: then the open fails,
  // never falling back), otherwise /dev/ttyS<n-1>. Empty for a name that is not
  // COM1..COM8.
  std::filesystem::path device;
  bool mapped = false;  // device is the map entry
  // Where the entry leads, when it is a symbolic link.
  std::optional<std::filesystem::path> target;
};

// The one resolver of port names: what the window and check open, and what ports shows.
// configDir is ${XDG_CONFIG_HOME:-$HOME/.config}; empty for none.
PortResolution resolvePort(const std::string& portName, const std::filesystem::path& configDir);

// resolvePort(portName, configDir).device.
std::filesystem::path resolvePortDevice(const std::string& portName,
                                        const std::filesystem::path& configDir);

// Where the entry <dir>/<name> leads, when it is a symbolic link.
std::optional<std::filesystem::path> mapEntryTarget(const std::filesystem::path& dir,
                                                    const std::string& name);

struct MapWrite {
  enum class Outcome {
    Created,   // there was no entry
    Replaced,  // an entry was there and has been replaced in one step
    Exists,    // an entry is there and replacing was not asked for: nothing changed
    Failed,
  };
  Outcome outcome = Outcome::Failed;
  // Replaced, Exists: where the entry that was there led; empty for an entry that is
  // not a symbolic link.
  std::string previous;
  std::string error;  // Failed: the reason
};

// Makes <dir>/<name> a symbolic link to target, an absolute path; the folder is created
// as needed. The link is made with symlink(), which never overwrites; with replace, an
// existing entry is replaced by a fresh link renamed over it, so that readers see the
// old entry or the new one and never none. A folder at the entry is never replaced. A
// new entry starts without a simulator's note (below).
MapWrite writeMapEntry(const std::filesystem::path& dir, const std::string& name,
                       const std::filesystem::path& target, bool replace);

struct MapRemove {
  enum class Outcome { Removed, Missing, NotALink, Failed };
  Outcome outcome = Outcome::Failed;
  std::string previous;  // Removed: where the entry led
  std::string error;     // Failed: the reason
};

// Removes <dir>/<name> if it is a symbolic link, with its simulator's note; anything else
// at that name is left.
MapRemove removeMapEntry(const std::filesystem::path& dir, const std::string& name);

// The gateway simulator maps a port to a pseudo-terminal of its own and notes beside the
// entry, in .<name>.dez-sim, which process made it for which target. A simulator that is
// killed cannot remove its entry, and the terminal number it leaves behind is given to
// the next terminal that opens: someone else's. The note tells such a leftover from an
// entry in use, and from an entry of the user's, which has no note for its target.
struct SimulatorEntry {
  pid_t pid = 0;
  std::filesystem::path target;
  bool running = false;  // the process that made the entry still runs
};

// The simulator's note of <dir>/<name>.
std::filesystem::path simulatorNotePath(const std::filesystem::path& dir, const std::string& name);

// Notes that this process made <dir>/<name> for target. False on failure.
bool writeSimulatorNote(const std::filesystem::path& dir, const std::string& name,
                        const std::filesystem::path& target);

// Removes the note of <dir>/<name> if this process wrote it.
void removeSimulatorNote(const std::filesystem::path& dir, const std::string& name);

// The simulator that made <dir>/<name>, when the entry is a link and its note names the
// link's present target; nullopt for any other entry, whatever notes lie about.
std::optional<SimulatorEntry> simulatorEntry(const std::filesystem::path& dir,
                                             const std::string& name);

// An entry that a simulator made and left when it ended.
inline bool isSimulatorLeftover(const std::optional<SimulatorEntry>& entry) {
  return entry && !entry->running;
}

// "the device map entry <entry> was left by a gateway simulator that has ended (process
// <pid>); <target> may be another program's terminal now".
std::string simulatorLeftoverText(const std::filesystem::path& entry, const SimulatorEntry& sim);

}  // namespace brovik
