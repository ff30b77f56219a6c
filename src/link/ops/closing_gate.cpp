#include "link/ops/closing_gate.h"

#include <cerrno>

#include "link/state/link_state.h"

namespace brovik {
namespace {

bool refuse(PortError& error) {
  error = PortError::fromErrno(EBADF);
  return false;
}

// A refused open or setup: nothing to tell, as for a handle that is not open.
bool refuse(OpenFailure& failure) {
  failure = {};
  failure.kind = "other";
  failure.sysErrno = EBADF;
  return false;
}

}  // namespace

int ClosingGate::Port::open(const std::string& portName, OpenFailure& failure) {
  if (gate_.closed()) {
    refuse(failure);
    return kNoPortHandle;
  }
  return inner_.open(portName, failure);
}

bool ClosingGate::Port::applyTimeouts(int handle, OpenFailure& failure) {
  if (gate_.closed()) return refuse(failure);
  return inner_.applyTimeouts(handle, failure);
}

bool ClosingGate::Port::applyLineSettings(int handle, OpenFailure& failure) {
  if (gate_.closed()) return refuse(failure);
  return inner_.applyLineSettings(handle, failure);
}

bool ClosingGate::Port::write(int handle, const std::uint8_t* data, std::size_t count,
                              std::uint32_t& moved, PortError& error) {
  if (gate_.closed()) {
    moved = 0;
    return refuse(error);
  }
  return inner_.write(handle, data, count, moved, error);
}

bool ClosingGate::Port::read(int handle, std::uint8_t* buffer, std::size_t count, ReadResult& got,
                             PortError& error) {
  if (gate_.closed()) {
    got = {};
    return refuse(error);
  }
  return inner_.read(handle, buffer, count, got, error);
}

bool ClosingGate::Port::waiting(int handle, std::size_t& count, PortError& error) {
  if (gate_.closed()) {
    count = 0;
    error = PortError::fromErrno(EBADF);
    return false;
  }
  return inner_.waiting(handle, count, error);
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
