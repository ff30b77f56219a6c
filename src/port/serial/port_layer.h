#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "link/state/port_error.h"
#include "port/serial/open_failure.h"
#include "port/serial/serial_device.h"

namespace brovik {

// What a read got: its bytes' count and when the last of them arrived.
struct ReadResult {
  std::uint32_t moved = 0;
  // Nothing when the read got no byte or the layer does not know.
  std::optional<std::chrono::steady_clock::time_point> lastByte;
};

// The serial-port calls under the port operations. Handles are descriptors; any handle
// that is not open (kNoPortHandle among them) makes every call but close fail.
class PortLayer {
 public:
  virtual ~PortLayer() = default;

  // Every call that can fail returns false (open: kNoPortHandle) and gives the cause in
  // error or failure. The layer prints nothing: telling a failure is the program's.

  // Opens "COMn" exclusively for reading and writing. Returns the handle, or
  // kNoPortHandle when the device is missing, held by another program or forbidden, with
  // what failed in failure; failure is empty after an open that succeeded.
  virtual int open(const std::string& portName, OpenFailure& failure) = 0;

  // Puts the port into the mode the read rule needs.
  virtual bool applyTimeouts(int handle, OpenFailure& failure) = 0;

  // 4800 baud, 8 data bits, even parity, 2 stop bits, raw.
  virtual bool applyLineSettings(int handle, OpenFailure& failure) = 0;

  // Writes all bytes, blocking until the port has taken them, but no longer than the
  // bytes' time on the line and a margin: a line that stops taking output fails the write
  // with ETIMEDOUT. moved gets the count the port took; on failure error gets the cause
  // and the result is false.
  virtual bool write(int handle, const std::uint8_t* data, std::size_t count, std::uint32_t& moved,
                     PortError& error) = 0;

  // Reads up to count bytes: returns when count bytes have arrived, at the first gap of
  // more than 3 ms after a byte, or 10 + count ms after it began (the gap and the total
  // widened by what the port's driver holds back, as read_rule.h says). Fewer bytes or none
  // is a success; got tells the count and when the last byte came. On failure error gets
  // the cause and the result is false.
  virtual bool read(int handle, std::uint8_t* buffer, std::size_t count, ReadResult& got,
                    PortError& error) = 0;

  // How many received bytes wait to be read (FIONREAD): what the kernel holds, not what a
  // UART's FIFO or a USB adapter still keeps below it. On failure error gets the cause and
  // the result is false.
  virtual bool waiting(int handle, std::size_t& count, PortError& error) = 0;

  // Whether the open port is a line whose bytes take their time on it (a UART or a USB
  // adapter), not a pseudo-terminal, which hands over a write's bytes at once.
  virtual bool timedLine(int handle) const = 0;

  // Releases the port; does nothing for kNoPortHandle.
  virtual void close(int handle) = 0;

  // The system's description of an error, UTF-8, in the user's language.
  virtual std::string describe(const PortError& error) = 0;

  // The device that the port leads to, after which the window's view of the line is
  // named: the device of the open handle, or else the one that portName stands for now.
  // Nothing when it is not known; a port layer without devices knows none.
  virtual std::optional<SerialDevice> serialDevice(const std::string& /*portName*/,
                                                   int /*handle*/) {
    return std::nullopt;
  }
};

}  // namespace brovik
