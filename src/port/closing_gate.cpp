/*
 * Stands between callers and the real port, message boxes and log, and stops passing calls on once
 * the shared gate is closed. The gate is looked at once, before the inner call, so a call that got
 * past it runs to its end even if the gate closes meanwhile.
 */
#include "port/closing_gate.h"

#include <cerrno>

#include "link/state/link_state.h"

namespace brovik {
namespace {

// Zeroes the count as well, so that a refused transfer leaves no stale number with the caller.
bool refuse(std::uint32_t& moved, PortError& error) {
  moved = 0;
  error = PortError::fromErrno(EBADF);
  return false;
}

}  // namespace

int ClosingGate::Port::open(const std::string& portName) {
  return gate_.closed() ? kNoPortHandle : inner_.open(portName);
}

bool ClosingGate::Port::applyTimeouts(int handle) {
  return !gate_.closed() && inner_.applyTimeouts(handle);
}

bool ClosingGate::Port::applyLineSettings(int handle) {
  return !gate_.closed() && inner_.applyLineSettings(handle);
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

// A handle still open when the gate closes is not closed through here.
void ClosingGate::Port::close(int handle) {
  if (!gate_.closed()) inner_.close(handle);
}

// Not gated, so the error that refuse sets can still be put into words.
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
