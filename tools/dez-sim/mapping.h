#pragma once

// The simulator's entry in the program's device map, and the rules by which a later run
// tells a leftover of a killed run from a mapping in use.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "port/map/port_map.h"

namespace brovik::sim {

// The entry COMn -> pseudo-terminal in the program's device map. Beside it lies the
// simulator's note (see port/port_map.h), so that a later run, the program and
// brovik-line can tell a leftover of a killed run from a mapping in use.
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
    removeSimulatorNote(link_.parent_path(), link_.filename().string());
    link_.clear();
  }

 private:
  fs::path link_;
  std::string target_;
};

}  // namespace brovik::sim
