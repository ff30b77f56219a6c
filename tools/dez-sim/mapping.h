#pragma once

// The simulator's entry in the program's device map, and the rules by which a later run
// tells a leftover of a killed run from a mapping in use.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace brovik::sim {

// The entry COMn -> pseudo-terminal in the program's device map. Beside it lies a note,
// .COMn.dez-sim, with the process id of the run that made the entry and its target, so
// that a later run can tell a leftover of a killed run from a mapping in use.
namespace fs = std::filesystem;

class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { remove(); }

  // Maps name -> target in dir. A leftover is replaced, so is any entry with force;
  // anything else is refused. False with the reason in error.
  bool create(const fs::path& dir, const std::string& name, const std::string& target, bool force,
              std::string& error);

  // Removes the entry and the note, if they are still this run's.
  void remove() {
    if (link_.empty()) return;
    std::error_code ec;
    if (fs::read_symlink(link_, ec) == fs::path(target_) && !ec) ::unlink(link_.c_str());
    if (const auto owner = readNote(note_); owner && owner->first == ::getpid()) {
      ::unlink(note_.c_str());
    }
    link_.clear();
  }

 private:
  static std::optional<std::pair<pid_t, std::string>> readNote(const fs::path& note) {
    std::ifstream in(note);
    long pid = 0;
    std::string target;
    if (!(in >> pid >> target) || pid <= 0) return std::nullopt;
    return std::pair{static_cast<pid_t>(pid), target};
  }

  // The note says the entry leads to target and was made by a process that is gone.
  static bool ownerGone(const fs::path& note, const std::string& target) {
    const auto owner = readNote(note);
    return owner && owner->second == target && ::kill(owner->first, 0) != 0 && errno == ESRCH;
  }

  fs::path link_;
  fs::path note_;
  std::string target_;
};

}  // namespace brovik::sim
