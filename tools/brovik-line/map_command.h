#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "exit_codes.h"
#include "serial_tree.h"

namespace brovik::line {

struct MapRequest {
  std::string port;    // "COM3"
  std::string device;  // as given
  bool force = false;
};

// Writes the map entry port -> device in the port map of configDir. A /dev/ttyUSBn or
// /dev/ttyACMn is mapped by its /dev/serial/by-id name (the one with the same device
// number). Refuses a port outside COM1..COM8, a device that is no character device and
// an existing entry, the last two unless forced. Returns kExitDone or kExitRefused.
int runMap(const MapRequest& request, const FsRoots& roots, const std::filesystem::path& configDir,
           std::FILE* out, std::FILE* err);

// Removes the entry of port (a symbolic link only).
int runUnmap(const std::string& port, const std::filesystem::path& configDir, std::FILE* out,
             std::FILE* err);

}  // namespace brovik::line
