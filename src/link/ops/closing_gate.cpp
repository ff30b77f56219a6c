#include "link/ops/closing_gate.h"

#include <cerrno>

#include "link/state/link_state.h"

namespace brovik {
namespace {

bool refuse(std::uint32_t& moved, PortError& error) {
  moved = 0;
  error = PortError::fromErrno(EBADF);
  return false;
}

}  // namespace

int ClosingGate::Port::open(const std::string& portName, PortError& error) {
  if (gate_.closed()) {
    error = PortError::fromErrno(EBADF);
    return kNoPortHandle;
  }
  return inner_.open(portName, error);
}

bool ClosingGate::Port::applyTimeouts(int handle, PortError& error) {
  if (gate_.closed()) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
  return inner_.applyTimeouts(handle, error);
}

bool ClosingGate::Port::applyLineSettings(int handle, PortError& error) {
  if (gate_.closed()) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
  return inner_.applyLineSettings(handle, error);
}

bool ClosingGate::Port::write(int handle, const std::uint8_t* data, std::size_t count,
                              std::uint32_t& moved, PortError& error) {
  if (gate_.closed()) return refuse(moved, error);
  return inner_.write(handle, data, count, moved, error);
}

bool ClosingGate::Port::read(int handle, std::uint8_t* buffer, std::size_t count,
                             std::uint32_t& moved, PortError& error) {
  if (gate_.closed()) return refuse(moved, error);
  return inner_.read(handle, buffer, count, moved, error);
}

bool ClosingGate::Port::waiting(int handle, std::size_t& count, PortError& error) {
  if (gate_.closed()) {
    count = 0;
    error = PortError::fromErrno(EBADF);
    return false;
  }
  return inner_.waiting(handle, count, error);
}

std::optional<std::chrono::steady_clock::time_point> ClosingGate::Port::lastByteTime() const {
  if (gate_.closed()) return std::nullopt;
  return inner_.lastByteTime();
}

bool ClosingGate::Port::timedLine(int handle) const {
  return !gate_.closed() && inner_.timedLine(handle);
}

std::optional<LineDevice> ClosingGate::Port::lineDevice(const std::string& portName, int handle) {
  if (gate_.closed()) return std::nullopt;
  return inner_.lineDevice(portName, handle);
}

void ClosingGate::Port::close(int handle) {
  if (!gate_.closed()) inner_.close(handle);
}

std::string ClosingGate::Port::describe(const PortError& error) {
  return inner_.describe(error);
}

void ClosingGate::Boxes::showErrorBox(BoxOwner owner, const std::string& text,
                                      const std::string& caption) {
  if (!gate_.closed()) inner_.showErrorBox(owner, text, caption);
}

void ClosingGate::Log::WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) {
  if (!gate_.closed()) inner_.WriteLogRecord(event, stamp, port);
}

}  // namespace brovik
