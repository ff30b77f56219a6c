#pragma once

// Telling a device that went away (a USB adapter pulled out) from a transfer that failed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "link/state/port_error.h"

namespace brovik::line {

// The device the descriptor was opened on, by its names: the path opened and where it
// led. Gone when a name no longer exists or leads to another device, as when a USB
// adapter is pulled out.
class DeviceNames {
 public:
  DeviceNames(int handle, const std::filesystem::path& opened, const std::string& target);

  bool gone() const;

  // A device that fails a transfer as a pulled adapter does may lose its node a moment
  // later: looks for it a few times, a little apart, before the failure counts as a plain
  // transfer error.
  bool goneAfterLooks() const;

 private:
  bool nameGone(const std::filesystem::path& name) const;

  std::filesystem::path opened_;
  std::filesystem::path target_;
  std::optional<dev_t> rdev_;
};

// A transfer failure of the kind that a device gone away causes.
bool goneKindOfFailure(const PortError& error);

}  // namespace brovik::line
