#pragma once

#include <cstdint>
#include <string>

#include "link/ops/box_presenter.h"
#include "log/event_log.h"
#include "port/serial/forwarding_port_layer.h"
#include "port/serial/port_layer.h"

namespace brovik {

// What the handlers reach of the port, the boxes and the log, through a gate that the
// program closes once it has written its close record. A handler that was waiting in a
// box when the program closed goes on with its steps as the event loops unwind; behind
// the closed gate those steps leave no trace: no port call is made (every call fails
// with EBADF, close does nothing), no box is shown and no record is appended.
class ClosingGate {
 public:
  ClosingGate(PortLayer& port, BoxPresenter& boxes, LogSink& log)
      : port_(*this, port), boxes_(*this, boxes), log_(*this, log) {}
  ClosingGate(const ClosingGate&) = delete;
  ClosingGate& operator=(const ClosingGate&) = delete;

  PortLayer& port() { return port_; }
  BoxPresenter& boxes() { return boxes_; }
  LogSink& log() { return log_; }

  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  // Hands every call on to the wrapped layer while the gate is open, and to a layer
  // without ports once it is closed; the system's descriptions of errors pass either way.
  class Port final : public ForwardingPortLayer {
   public:
    Port(const ClosingGate& gate, PortLayer& inner) : ForwardingPortLayer(inner), gate_(gate) {}
    std::string describe(const PortError& error) override { return inner().describe(error); }

   protected:
    PortLayer& target() const override;

   private:
    const ClosingGate& gate_;
  };

  // A wrapper of one of the other interfaces: the gate, and what it wraps.
  template <class Interface>
  class Gated : public Interface {
   public:
    Gated(const ClosingGate& gate, Interface& inner) : gate_(gate), inner_(inner) {}

   protected:
    const ClosingGate& gate_;
    Interface& inner_;
  };

  class Boxes final : public Gated<BoxPresenter> {
   public:
    using Gated::Gated;
    void showErrorBox(BoxOwner owner, const std::string& text, const std::string& caption) override;
    void tellCause(const std::string& text) override;
  };

  class Log final : public Gated<LogSink> {
   public:
    using Gated::Gated;
    void WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) override;
  };

  bool closed_ = false;
  Port port_;
  Boxes boxes_;
  Log log_;
};

}  // namespace brovik
