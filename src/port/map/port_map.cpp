/*
 * Resolves the names COM1 to COM8 to device paths and keeps the per-user folder of symbolic links
 * that override the /dev/ttyS numbering. The folder is the only shared state: resolvePort() looks
 * at a link there, while writeMapEntry() and removeMapEntry() change it and then delete the
 * simulator's note beside it. A simulator therefore has to make its link first and write its note
 * second. simulatorEntry() believes a note only while its target equals the link's present one,
 * then checks by process id and start time whether the writer still runs.
 */
#include "port/map/port_map.h"

#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "port/process/diagnostics.h"
#include "port/process/language.h"

namespace brovik {
namespace {

constexpr std::string_view kComPrefix = "COM";
// How often a write of an entry that vanishes and reappears meanwhile is tried.
constexpr int kWriteAttempts = 3;

// When a running process started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat): a process id used again by a later process comes with another start
// time. nullopt for a process that has ended, also one not yet reaped by its parent.
std::optional<unsigned long long> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Searching from the right matters: in "42 (a) b) S 1" the first ')' lies inside the name, and
  // cutting there would shift every later field.
  const std::size_t nameEnd = stat.rfind(')');  // the command name may hold anything
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  // The first word after the name is field 3, so nineteen reads leave the stream at field 22.
  for (int i = 3; i < 22; ++i) {  // fields 3 (state) to 21
    if (!(fields >> field)) return std::nullopt;
    // A zombie still has its stat file and start time, so without this test it would pass for a
    // running process.
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  unsigned long long started = 0;
  if (!(fields >> started)) return std::nullopt;
  return started;
}

// The note: "<pid> <target> <start time>". Notes of older simulators lack the start time.
struct SimulatorNote {
  pid_t pid = 0;
  std::string target;
  std::optional<unsigned long long> started;
};

std::optional<SimulatorNote> readSimulatorNote(const std::filesystem::path& note) {
  std::ifstream in(note);
  long pid = 0;
  SimulatorNote result;
  // A pid of zero or below would make kill() address a process group instead of one process, so
  // such a note counts as unreadable.
  if (!(in >> pid >> result.target) || pid <= 0) return std::nullopt;
  result.pid = static_cast<pid_t>(pid);
  unsigned long long started = 0;
  // A note without this third word is still valid; started then stays empty and noteWriterRuns()
  // probes the pid alone.
  if (in >> started) result.started = started;
  return result;
}

bool noteWriterRuns(const SimulatorNote& note) {
  // An ended process yields nullopt, which never equals a stored time, so an exit and a reused pid
  // both give false.
  if (note.started) return processStartTime(note.pid) == note.started;
  // Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists
  // but may not be signalled by this user.
  return ::kill(note.pid, 0) == 0 || errno == EPERM;
}

}  // namespace

int comNumber(std::string_view portName) {
  // "COM3" passes and gives '3' - '0' = 3; "COM10" fails by its length and "com3" by its prefix.
  if (portName.size() != kComPrefix.size() + 1 || !portName.starts_with(kComPrefix)) return 0;
  const char digit = portName.back();
  if (digit < '0' + kFirstComNumber || digit > '0' + kLastComNumber) return 0;
  return digit - '0';
}

std::string comName(int number) {
  return std::string(kComPrefix) + std::to_string(number);
}

std::filesystem::path defaultPortDevice(int number) {
  // The device numbers start at zero: COM1 is /dev/ttyS0 and COM8 is /dev/ttyS7.
  return "/dev/ttyS" + std::to_string(number - 1);
}

std::filesystem::path portMapDir(const std::filesystem::path& configDir) {
  return configDir / "brovik" / "ports";
}

PortResolution resolvePort(const std::string& portName, const std::filesystem::path& configDir) {
  PortResolution result;
  const int n = comNumber(portName);
  // Past this check portName is a plain COM name without slashes or dots, so joining it to the map
  // folder cannot lead out of that folder.
  if (n == 0) return result;
  if (!configDir.empty()) {
    const std::filesystem::path entry = portMapDir(configDir) / portName;
    // Zeroed because lstat() may fail with, say, EACCES and still enter the branch below; S_ISLNK
    // is then false and target stays empty.
    struct stat st {};
    // Any entry counts, a broken link included. Only a definite "no such entry" falls
    // back: an entry that cannot be looked at is still the user's choice, and its open
    // then fails with the reason.
    if (::lstat(entry.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      // The link itself is handed on, not its target, so it is followed only when the device is
      // opened.
      result.device = entry;
      result.mapped = true;
      if (S_ISLNK(st.st_mode)) result.target = mapEntryTarget(entry.parent_path(), portName);
      return result;
    }
  }
  result.device = defaultPortDevice(n);
  return result;
}

std::filesystem::path resolvePortDevice(const std::string& portName,
                                        const std::filesystem::path& configDir) {
  return resolvePort(portName, configDir).device;
}

std::optional<std::filesystem::path> mapEntryTarget(const std::filesystem::path& dir,
                                                    const std::string& name) {
  std::error_code ec;
  // Reads one link step without needing the target to exist, so a broken link still reports where
  // it leads; a missing entry or one that is no link sets ec.
  std::filesystem::path target = std::filesystem::read_symlink(dir / name, ec);
  if (ec) return std::nullopt;
  return target;
}

MapWrite writeMapEntry(const std::filesystem::path& dir, const std::string& name,
                       const std::filesystem::path& target, bool replace) {
  MapWrite result;
  const std::filesystem::path link = dir / name;
  // The kernel would follow a relative target from the map folder, not from the working directory
  // of whoever named it.
  if (!target.is_absolute()) {
    result.error = fill(_("the device {1} is not an absolute path"), {target.string()});
    return result;
  }
  std::error_code ec;
  // A folder that already exists is no error but makes the call return false, so ec is tested and
  // not the result.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    result.error =
        fill(_("cannot create the device map folder {1}: {2}"), {dir.string(), ec.message()});
    return result;
  }
  // Another round starts only when symlink() found an entry and lstat() then could not see it;
  // every other path returns.
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (::symlink(target.c_str(), link.c_str()) == 0) {
      ::unlink(simulatorNotePath(dir, name).c_str());
      result.outcome = MapWrite::Outcome::Created;
      return result;
    }
    if (errno != EEXIST) {
      result.error = fill(_("cannot create {1}: {2}"), {link.string(), errnoText(errno)});
      return result;
    }
    struct stat entry {};
    if (::lstat(link.c_str(), &entry) != 0) continue;  // gone meanwhile: try again
    // Filled before the replace test, so that Exists and Replaced both report the old target.
    result.previous = S_ISLNK(entry.st_mode) ? mapEntryTarget(dir, name).value_or("").string() : "";
    if (!replace) {
      result.outcome = MapWrite::Outcome::Exists;
      return result;
    }
    // rename() cannot put a link over a folder; stopping here gives a clear reason and leaves no
    // temporary link behind.
    if (S_ISDIR(entry.st_mode)) {
      result.error = fill(_("{1} is a folder; not replaced"), {link.string()});
      return result;
    }
    // For COM3 and process 1234 this is ".COM3.new.1234". It lies in the same folder because
    // rename() is atomic only within one filesystem, and the pid keeps processes apart. Clearing
    // the name first matters, as a leftover there would make symlink() fail.
    const std::filesystem::path fresh = dir / ("." + name + ".new." + std::to_string(::getpid()));
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0 ||
        ::rename(fresh.c_str(), link.c_str()) != 0) {
      // Saved at once, since the unlink() below may overwrite errno.
      const int e = errno;
      ::unlink(fresh.c_str());
      result.error = fill(_("cannot replace {1}: {2}"), {link.string(), errnoText(e)});
      return result;
    }
    ::unlink(simulatorNotePath(dir, name).c_str());
    result.outcome = MapWrite::Outcome::Replaced;
    return result;
  }
  result.error = fill(_("cannot create {1}: it keeps changing"), {link.string()});
  return result;
}

MapRemove removeMapEntry(const std::filesystem::path& dir, const std::string& name) {
  MapRemove result;
  const std::filesystem::path link = dir / name;
  struct stat entry {};
  // lstat() looks at the link itself, so a broken link can be removed too.
  if (::lstat(link.c_str(), &entry) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      result.outcome = MapRemove::Outcome::Missing;
    } else {
      result.error = fill(_("cannot look at {1}: {2}"), {link.string(), errnoText(errno)});
    }
    return result;
  }
  if (!S_ISLNK(entry.st_mode)) {
    result.outcome = MapRemove::Outcome::NotALink;
    return result;
  }
  // Has to be read before unlink(), after which the target is lost.
  result.previous = mapEntryTarget(dir, name).value_or("").string();
  if (::unlink(link.c_str()) != 0) {
    // Another process may remove the link after the lstat() above; that counts as Missing, though
    // previous is then already filled.
    if (errno == ENOENT) {
      result.outcome = MapRemove::Outcome::Missing;
    } else {
      result.error = fill(_("cannot remove {1}: {2}"), {link.string(), errnoText(errno)});
    }
    return result;
  }
  ::unlink(simulatorNotePath(dir, name).c_str());
  result.outcome = MapRemove::Outcome::Removed;
  return result;
}

std::filesystem::path simulatorNotePath(const std::filesystem::path& dir, const std::string& name) {
  // COM3 gives ".COM3.dez-sim"; with its leading dot comNumber() never takes a note for a port.
  return dir / ("." + name + ".dez-sim");
}

bool writeSimulatorNote(const std::filesystem::path& dir, const std::string& name,
                        const std::filesystem::path& target) {
  std::ofstream out(simulatorNotePath(dir, name), std::ios::trunc);
  out << ::getpid() << ' ' << target.string();
  // If the start time cannot be read the note ends after the target, a form that
  // readSimulatorNote() accepts.
  if (const auto started = processStartTime(::getpid())) out << ' ' << *started;
  out << '\n';
  // Closing flushes the buffer, so a full disk may show only here; the stream is tested afterwards
  // for that reason.
  out.close();
  return static_cast<bool>(out);
}

void removeSimulatorNote(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path note = simulatorNotePath(dir, name);
  // Another simulator may have taken over the entry meanwhile, and its note has to stay.
  if (const auto written = readSimulatorNote(note); written && written->pid == ::getpid()) {
    ::unlink(note.c_str());
  }
}

std::optional<SimulatorEntry> simulatorEntry(const std::filesystem::path& dir,
                                             const std::string& name) {
  const auto target = mapEntryTarget(dir, name);
  if (!target) return std::nullopt;
  const auto note = readSimulatorNote(simulatorNotePath(dir, name));
  // If the note says /dev/pts/5 but the link now leads to /dev/ttyUSB0, the entry was pointed
  // elsewhere since and is not the simulator's.
  if (!note || note->target != target->string()) return std::nullopt;
  return SimulatorEntry{note->pid, *target, noteWriterRuns(*note)};
}

std::string simulatorLeftoverText(const std::filesystem::path& entry, const SimulatorEntry& sim) {
  return fill(_("the device map entry {1} was left by a gateway simulator that has ended "
                "(process {2}); {3} may be another program's terminal now"),
              {entry.string(), std::to_string(sim.pid), sim.target.string()});
}

}  // namespace brovik
