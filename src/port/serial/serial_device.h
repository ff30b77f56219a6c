#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace brovik {

// A serial device as the window's view of the line is named after it: by its device
// number, which is the same for every path that leads to it and for every user.
struct SerialDevice {
  std::filesystem::path path;  // the device's node
  unsigned major = 0;
  unsigned minor = 0;
  gid_t group = 0;  // the group that owns the node

  bool operator==(const SerialDevice&) const = default;
};

// The character device at path, links followed; nothing for anything else.
std::optional<SerialDevice> serialDeviceAt(const std::filesystem::path& path);

// The character device that an open descriptor has; nothing for anything else.
std::optional<SerialDevice> serialDeviceOf(int fd);

}  // namespace brovik
