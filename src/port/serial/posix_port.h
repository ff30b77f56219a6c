#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "port/map/port_map.h"
#include "port/process/user_dirs.h"
#include "port/serial/hold_back.h"
#include "port/serial/port_layer.h"
#include "port/serial/read_rule.h"

namespace brovik {

// The output that a port still holds when it is about to be closed. A serial port's
// close waits for it to be sent, up to the port's closing_wait (30 s by default), so a
// line that has stopped taking output would hold the closing program that long.
class PendingOutput {
 public:
  virtual ~PendingOutput() = default;
  // Bytes queued and not sent yet; 0 or less when none or unknown.
  virtual int queued() = 0;
  // Throws the queued bytes away.
  virtual void discard() = 0;
  // Sleeps for d.
  virtual void wait(std::chrono::microseconds d) = 0;
};

// Before a close: lets the queued output leave while it does, for at most its time on
// the line and a margin, and discards what is still queued when that time is up or the
// queue has stopped shrinking. True when output was discarded.
bool settleOutputBeforeClose(PendingOutput& output);

// The port layer on POSIX termios and poll().
class PosixPortLayer final : public PortLayer {
 public:
  // configDir as for resolvePortDevice; taken from the environment by default. sysRoot is
  // where the drivers' settings are looked up for the hold-back of each port opened.
  explicit PosixPortLayer(std::filesystem::path configDir = userConfigDir(),
                          std::filesystem::path sysRoot = "/sys");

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
  std::optional<SerialDevice> serialDevice(const std::string& portName, int handle) override;

  // Closes, as close() does, every port that this layer opened and that is still open,
  // whoever forgot its handle: the way out of the program gives the line back even when
  // a handler that held it never came to its own close.
  void releaseHeldPorts();

  // Opens the device at a path as open() opens the device of a port name; `what` names
  // it in the failure's message. A failed open gives its errno in failure: ENOENT,
  // EACCES, ENOTTY; EBUSY or EWOULDBLOCK for a port that another program holds (open()
  // gives EINVAL for a name that is no port name and ESTALE for a map entry that a gateway
  // simulator left when it ended).
  int openDevice(const std::filesystem::path& device, const std::string& what,
                 OpenFailure& failure);

  // The longest pause between two pieces of the most recent read, as it got them from the
  // kernel: what the read rule's gap had to bridge. Zero when that read got its bytes in
  // one piece or none.
  std::chrono::steady_clock::duration longestGap() const { return longestGap_; }

  // The hold-back of an open port's driver, found when it was opened, by which its reads
  // widen the read rule's gap and total (read_rule.h); none for a handle that is not open.
  // Valid until the port is closed.
  const HoldBack& holdBack(int handle) const;

 private:
  std::filesystem::path configDir_;
  std::filesystem::path sysRoot_;
  // A port opened here and not closed yet.
  struct OpenPort {
    HoldBack holdBack;  // its driver's
  };
  // The ports opened here and not closed yet, by handle.
  std::map<int, OpenPort> openPorts_;
  std::chrono::steady_clock::duration longestGap_{};
};

}  // namespace brovik
