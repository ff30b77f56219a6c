#pragma once

#include <filesystem>
#include <string>

#include "port/port_layer.h"

namespace brovik {

// The device for "COMn": the entry <configDir>/brovik/ports/COMn when it exists, even as
// a broken symlink (then the open fails, never falling back), otherwise /dev/ttyS<n-1>.
// configDir is ${XDG_CONFIG_HOME:-$HOME/.config}. An empty path for a name that is not
// COM1..COM8.
std::filesystem::path resolvePortDevice(const std::string& portName,
                                        const std::filesystem::path& configDir);

// ${XDG_CONFIG_HOME:-$HOME/.config}, with the password entry's home when HOME is unset.
std::filesystem::path userConfigDir();

// The per-user device map folder: <configDir>/brovik/ports.
std::filesystem::path portMapDir(const std::filesystem::path& configDir);

// The port layer on POSIX termios and poll().
class PosixPortLayer final : public PortLayer {
 public:
  // configDir as for resolvePortDevice; taken from the environment by default.
  explicit PosixPortLayer(std::filesystem::path configDir = userConfigDir());

  int open(const std::string& portName) override;
  bool applyTimeouts(int handle) override;
  bool applyLineSettings(int handle) override;
  bool write(int handle, const std::uint8_t* data, std::size_t count, std::uint32_t& moved,
             PortError& error) override;
  bool read(int handle, std::uint8_t* buffer, std::size_t count, std::uint32_t& moved,
            PortError& error) override;
  void close(int handle) override;
  std::string describe(const PortError& error) override;

 private:
  std::filesystem::path configDir_;
};

}  // namespace brovik
