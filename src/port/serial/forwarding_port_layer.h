#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "port/serial/port_layer.h"

namespace brovik {

// A port layer that hands every call on to another one: the one that target() names, by
// default the one it wraps. A wrapper derives from it and overrides only what it changes,
// so that a call added to PortLayer reaches the wrapped layer without the wrapper's help.
class ForwardingPortLayer : public PortLayer {
 public:
  explicit ForwardingPortLayer(PortLayer& inner) : inner_(inner) {}

  int open(const std::string& portName, OpenFailure& failure) override {
    return target().open(portName, failure);
  }
  bool applyTimeouts(int handle, OpenFailure& failure) override {
    return target().applyTimeouts(handle, failure);
  }
  bool applyLineSettings(int handle, OpenFailure& failure) override {
    return target().applyLineSettings(handle, failure);
  }
  bool write(int handle, const std::uint8_t* data, std::size_t count, std::uint32_t& moved,
             PortError& error) override {
    return target().write(handle, data, count, moved, error);
  }
  bool read(int handle, std::uint8_t* buffer, std::size_t count, ReadResult& got,
            PortError& error) override {
    return target().read(handle, buffer, count, got, error);
  }
  bool waiting(int handle, std::size_t& count, PortError& error) override {
    return target().waiting(handle, count, error);
  }
  bool timedLine(int handle) const override { return target().timedLine(handle); }
  void close(int handle) override { target().close(handle); }
  std::string describe(const PortError& error) override { return target().describe(error); }
  std::optional<SerialDevice> serialDevice(const std::string& portName, int handle) override {
    return target().serialDevice(portName, handle);
  }

 protected:
  // The layer that takes the calls now.
  virtual PortLayer& target() const { return inner_; }
  // The layer wrapped.
  PortLayer& inner() const { return inner_; }

 private:
  PortLayer& inner_;
};

}  // namespace brovik
