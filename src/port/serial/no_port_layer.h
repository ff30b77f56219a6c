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
  int open(const std::string&, OpenFailure& failure) override {
    refuse(failure);
    return kNoPortHandle;
  }
  bool applyTimeouts(int, OpenFailure& failure) override { return refuse(failure); }
  bool applyLineSettings(int, OpenFailure& failure) override { return refuse(failure); }
  bool write(int, const std::uint8_t*, std::size_t, std::uint32_t& moved,
             PortError& error) override {
    moved = 0;
    return refuse(error);
  }
  bool read(int, std::uint8_t*, std::size_t, ReadResult& got, PortError& error) override {
    got = {};
    return refuse(error);
  }
  bool waiting(int, std::size_t& count, PortError& error) override {
    count = 0;
    return refuse(error);
  }
  bool timedLine(int) const override { return false; }
  void close(int) override {}
  std::string describe(const PortError&) override { return {}; }
  std::optional<SerialDevice> serialDevice(const std::string&, int) override {
    return std::nullopt;
  }

 private:
  static bool refuse(PortError& error) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
  // A refused open or setup: nothing to tell, as for a handle that is not open.
  static bool refuse(OpenFailure& failure) {
    failure = {};
    failure.kind = "other";
    failure.sysErrno = EBADF;
    return false;
  }
};

}  // namespace brovik
