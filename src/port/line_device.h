#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brovik {

// A serial device as the window's view of the line is named after it: by its device
// number, which is the same for every path that leads to it and for every user.
struct LineDevice {
  std::filesystem::path path;  // the device's node
  unsigned major = 0;
  unsigned minor = 0;
  gid_t group = 0;  // the group that owns the node

  bool operator==(const LineDevice&) const = default;
};

// The name of the view of the line on a device: the abstract Unix socket
// "\0brovik/line/<major>:<minor>". Returned without its leading NUL.
std::string lineViewName(unsigned major, unsigned minor);

// "@brovik/line/188:0": the name as texts show it.
std::string lineViewNameText(unsigned major, unsigned minor);

// The character device at path, links followed; nothing for anything else.
std::optional<LineDevice> lineDeviceAt(const std::filesystem::path& path);

// The character device that an open descriptor has; nothing for anything else.
std::optional<LineDevice> lineDeviceOf(int fd);

// CLOCK_MONOTONIC in milliseconds: the same clock for every process of the machine.
std::int64_t monotonicMs();

}  // namespace brovik
