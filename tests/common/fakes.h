#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "link/cycle/clock.h"
#include "link/ops/box_presenter.h"
#include "link/ops/window_view.h"
#include "link/state/link_state.h"
#include "log/event_log.h"
#include "port/serial/port_layer.h"

namespace brovik {

// The name of a log event, as the tests and their helpers print it; empty for a value
// that is none of the events.
inline std::string_view eventName(LogEvent event) {
  switch (event) {
    case LogEvent::ProgramLoaded:
      return "ProgramLoaded";
    case LogEvent::ProgramClosed:
      return "ProgramClosed";
    case LogEvent::PollingOn:
      return "PollingOn";
    case LogEvent::PollingOff:
      return "PollingOff";
    case LogEvent::LinkEstablished:
      return "LinkEstablished";
    case LogEvent::LinkLost:
      return "LinkLost";
    case LogEvent::LineProblem:
      return "LineProblem";
  }
  return {};
}

// Log events by name in test output.
inline void PrintTo(LogEvent event, std::ostream* os) {
  const std::string_view name = eventName(event);
  if (name.empty()) {
    *os << "LogEvent " << static_cast<int>(event);
  } else {
    *os << name;
  }
}

}  // namespace brovik

namespace brovik::testing {

// A scripted serial port. Opens hand out descriptor-like handles from 3 on; every call
// is recorded. The gateway's side is a callback that answers each read.
class FakePort : public PortLayer {
 public:
  struct Write {
    int handle;
    std::vector<std::uint8_t> bytes;
  };

  bool openFails = false;
  // What a failed open tells, as the port layer words it; nothing by default.
  std::string openFailureMessage;
  bool timeoutsFail = false;
  bool lineSettingsFail = false;
  // Results of the next writes, oldest first; an empty queue means success.
  std::deque<PortError> writeErrors;
  // Fills the bytes of one read, or returns an error (Kind::None for success).
  std::function<PortError(std::vector<std::uint8_t>&)> gateway = [](std::vector<std::uint8_t>&) {
    return PortError{};
  };

  // Bytes the port tells as waiting before each write, oldest first; none: 0.
  std::deque<std::size_t> waitingBytes;
  // The line's timing of the last read: when its last byte came, and whether the port is a
  // timed line rather than a pseudo-terminal.
  std::optional<std::chrono::steady_clock::time_point> lastByte;
  bool timed = false;
  // Where the port leads, as serialDevice() tells it.
  std::optional<SerialDevice> device;

  std::vector<std::string> opened;
  std::vector<int> closed;
  std::vector<Write> writes;
  int reads = 0;
  std::string description = "Ошибка ввода/вывода";

  int open(const std::string& portName, OpenFailure& failure) override {
    opened.push_back(portName);
    failure = {};
    if (!openFails) return nextHandle_++;
    failure.kind = "missing";
    failure.sysErrno = 2;  // ENOENT
    failure.message = openFailureMessage;
    return kNoPortHandle;
  }
  bool applyTimeouts(int handle, OpenFailure& failure) override {
    return settingsApplied(handle, timeoutsFail, failure);
  }
  bool applyLineSettings(int handle, OpenFailure& failure) override {
    return settingsApplied(handle, lineSettingsFail, failure);
  }
  bool write(int handle, const std::uint8_t* data, std::size_t count, std::uint32_t& moved,
             PortError& error) override {
    writes.push_back({handle, std::vector<std::uint8_t>(data, data + count)});
    if (!writeErrors.empty()) {
      error = writeErrors.front();
      writeErrors.pop_front();
      moved = 0;
      return false;
    }
    if (handle == kNoPortHandle) {
      error = PortError::fromErrno(9);  // EBADF
      moved = 0;
      return false;
    }
    moved = static_cast<std::uint32_t>(count);
    return true;
  }
  bool read(int handle, std::uint8_t* buffer, std::size_t count, ReadResult& got,
            PortError& error) override {
    ++reads;
    got = {};
    if (handle == kNoPortHandle) {
      error = PortError::fromErrno(9);
      return false;
    }
    std::vector<std::uint8_t> bytes;
    error = gateway(bytes);
    if (error.kind != PortError::Kind::None) return false;
    for (std::size_t i = 0; i < bytes.size() && i < count; ++i) buffer[i] = bytes[i];
    got.moved = static_cast<std::uint32_t>(std::min(bytes.size(), count));
    got.lastByte = lastByte;
    return true;
  }
  bool waiting(int handle, std::size_t& count, PortError& error) override {
    count = 0;
    if (handle == kNoPortHandle) {
      error = PortError::fromErrno(9);
      return false;
    }
    if (!waitingBytes.empty()) {
      count = waitingBytes.front();
      waitingBytes.pop_front();
    }
    return true;
  }
  bool timedLine(int) const override { return timed; }
  void close(int handle) override {
    if (handle != kNoPortHandle) closed.push_back(handle);
  }
  std::string describe(const PortError&) override { return description; }
  std::optional<SerialDevice> serialDevice(const std::string&, int) override { return device; }

 private:
  static bool settingsApplied(int handle, bool fails, OpenFailure& failure) {
    failure = {};
    if (handle != kNoPortHandle && !fails) return true;
    failure.kind = handle == kNoPortHandle ? "other" : "settings-not-taken";
    failure.sysErrno = handle == kNoPortHandle ? 9 : 22;  // EBADF, EINVAL
    return false;
  }

  int nextHandle_ = 3;
};

// Records every box, with the link counters as they stood when it opened. A hook can run
// handlers inside a box, as the box's event loop does in the program.
class FakeBoxes : public BoxPresenter {
 public:
  struct Box {
    BoxOwner owner;
    std::string text;
    std::string caption;
    std::int32_t silentPolls;
    std::int32_t replyStreak;
    PollMode mode;
  };
  explicit FakeBoxes(const LinkState& state) : state_(state) {}

  std::vector<Box> shown;
  std::vector<std::string> causes;  // told beside the boxes
  std::function<void(const Box&)> whileOpen;

  void showErrorBox(BoxOwner owner, const std::string& text, const std::string& caption) override {
    shown.push_back({owner, text, caption, state_.silentPolls, state_.replyStreak, state_.mode});
    const Box box = shown.back();
    if (whileOpen) whileOpen(box);
  }
  void tellCause(const std::string& text) override { causes.push_back(text); }

 private:
  const LinkState& state_;
};

class FakeView : public WindowView {
 public:
  int position = 2;
  std::string label3 = "0";
  std::map<int, std::string> panels;
  std::map<Control, bool> enabled;
  std::map<int, bool> lamps;
  bool peredK = true;
  bool priemK = true;
  std::vector<bool> peredKHistory;

  int selectorPosition() const override { return position; }
  void setLabel3(const std::string& text) override { label3 = text; }
  void setPanelText(int panel, const std::string& text) override { panels[panel] = text; }
  void setControlEnabled(Control control, bool on) override { enabled[control] = on; }
  void setStationLamp(int station, bool visible) override { lamps[station] = visible; }
  void setPeredK(bool visible) override {
    peredK = visible;
    peredKHistory.push_back(visible);
  }
  void setPriemK(bool visible) override { priemK = visible; }
};

// A clock that stands still unless told; pauses are recorded, not slept.
class FakeClock : public LocalClock {
 public:
  LocalStamp stamp{5, 3, 9, 7, 4};
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> onPause;

  LocalStamp now() override { return stamp; }
  void pause(std::chrono::milliseconds d) override {
    pauses.push_back(d);
    if (onPause) onPause();
  }
};

class RecordingLog : public LogSink {
 public:
  struct Record {
    LogEvent event;
    LocalStamp stamp;
    std::int16_t port;
  };
  std::vector<Record> records;
  void WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) override {
    records.push_back({event, stamp, port});
  }
  std::vector<LogEvent> events() const {
    std::vector<LogEvent> out;
    for (const auto& r : records) out.push_back(r.event);
    return out;
  }
};

}  // namespace brovik::testing
