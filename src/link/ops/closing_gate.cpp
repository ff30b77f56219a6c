/*
 * The gate is looked up at the time of a call, not when the wrappers are built, so closing it also
 * stops handlers that already hold references: the port wrapper switches its target, the others
 * drop the call.
 */
#include "link/ops/closing_gate.h"

#include "port/serial/no_port_layer.h"

namespace brovik {

PortLayer& ClosingGate::Port::target() const {
  static NoPortLayer shut;
  return gate_.closed() ? shut : ForwardingPortLayer::target();
}

void ClosingGate::Boxes::showErrorBox(BoxOwner owner, const std::string& text,
                                      const std::string& caption) {
  if (!gate_.closed()) inner_.showErrorBox(owner, text, caption);
}

void ClosingGate::Boxes::tellCause(const std::string& text) {
  if (!gate_.closed()) inner_.tellCause(text);
}

void ClosingGate::Log::WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) {
  if (!gate_.closed()) inner_.WriteLogRecord(event, stamp, port);
}

}  // namespace brovik
