#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "link/state/link_state.h"
#include "port/serial/port_layer.h"

namespace brovik {

// A port layer without ports: every call fails as on a handle that is not open (EBADF),
// open included, and tells nothing; close does nothing. What stands behind a gate that
// has closed, and a base for a stand-in that answers one question of its own.
class NoPortLayer : public PortLayer {
 public:
  int open(const std::string&, PortError& error) override {
    error = PortError::fromErrno(EBADF);
    return kNoPortHandle;
  }
  bool applyTimeouts(int, PortError& error) override { return refuse(error); }
  bool applyLineSettings(int, PortError& error) override { return refuse(error); }
  bool write(int, const std::uint8_t*, std::size_t, std::uint32_t& moved,
             PortError& error) override {
    moved = 0;
    return refuse(error);
  }
  bool read(int, std::uint8_t*, std::size_t, std::uint32_t& moved, PortError& error) override {
    moved = 0;
    return refuse(error);
  }
  bool waiting(int, std::size_t& count, PortError& error) override {
    count = 0;
    return refuse(error);
  }
  std::optional<std::chrono::steady_clock::time_point> lastByteTime() const override {
    return std::nullopt;
  }
  bool timedLine(int) const override { return false; }
  void close(int) override {}
  std::string describe(const PortError&) override { return {}; }
  std::optional<LineDevice> lineDevice(const std::string&, int) override { return std::nullopt; }

 private:
  static bool refuse(PortError& error) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
};

}  // namespace brovik
