#pragma once

#include <cstdint>
#include <string>

#include "link/ops/box_presenter.h"
#include "log/event_log.h"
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
  class Port final : public PortLayer {
   public:
    Port(const ClosingGate& gate, PortLayer& inner) : gate_(gate), inner_(inner) {}
    int open(const std::string& portName, OpenFailure& failure) override;
    bool applyTimeouts(int handle, OpenFailure& failure) override;
    bool applyLineSettings(int handle, OpenFailure& failure) override;
    bool write(int handle, const std::uint8_t* data, std::size_t count, std::uint32_t& moved,
               PortError& error) override;
    bool read(int handle, std::uint8_t* buffer, std::size_t count, ReadResult& got,
              PortError& error) override;
    bool waiting(int handle, std::size_t& count, PortError& error) override;
    bool timedLine(int handle) const override;
    void close(int handle) override;
    std::string describe(const PortError& error) override;
    std::optional<LineDevice> lineDevice(const std::string& portName, int handle) override;

   private:
    const ClosingGate& gate_;
    PortLayer& inner_;
  };

  class Boxes final : public BoxPresenter {
   public:
    Boxes(const ClosingGate& gate, BoxPresenter& inner) : gate_(gate), inner_(inner) {}
    void showErrorBox(BoxOwner owner, const std::string& text, const std::string& caption) override;

   private:
    const ClosingGate& gate_;
    BoxPresenter& inner_;
  };

  class Log final : public LogSink {
   public:
    Log(const ClosingGate& gate, LogSink& inner) : gate_(gate), inner_(inner) {}
    void WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) override;

   private:
    const ClosingGate& gate_;
    LogSink& inner_;
  };

  bool closed_ = false;
  Port port_;
  Boxes boxes_;
  Log log_;
};

}  // namespace brovik
