#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/ops/port_ops.h"
#include "link/state/link_state.h"
#include "link/state/poll_outcome.h"
#include "port/serial/port_layer.h"

namespace brovik {

// The transfers of one poll. The window makes them through its port operations (their
// boxes, their budget and forced counters); the check straight on the port layer.
class PollTransfers {
 public:
  virtual ~PollTransfers() = default;
  // Bytes received and waiting to be read before the request goes out; 0 when unknown.
  virtual std::size_t waiting() = 0;
  // Writes the request. False: it failed and the poll goes no further.
  virtual bool write(const std::uint8_t* data, std::size_t count) = 0;
  // Reads by the read rule into buffer from byte 0 on; the count read in moved. False: it
  // failed and the poll goes no further.
  virtual bool read(std::uint8_t* buffer, std::size_t count, std::uint32_t& moved) = 0;
  // When the last byte of that read came; nothing when it got none or it is not known.
  virtual std::optional<std::chrono::steady_clock::time_point> lastByteTime() = 0;
  // Whether the line takes its time over each byte (a UART, a USB adapter).
  virtual bool timedLine() = 0;
  // Now, on the clock that lastByteTime keeps.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// A reply frame whose last byte came sooner than this after the request's write returned
// cannot be the reply to it on a timed line: the frame's own bytes take longer than that.
std::chrono::microseconds shortestReply(std::uint16_t status);

// One poll on the link state: the presence flags cleared, the silent count raised, the
// request written, the receive buffer zeroed and read, the reply scanner run, and the
// outcome decided. Everything the step keeps of its poll is in what it returns: a step
// run inside another's transfer (a tick nested in an error box) keeps its own.
PollStep pollStep(LinkState& state, PollTransfers& transfers);

// The window's transfers: through its port operations, which show their failures and go
// on, so the read follows a failed write as it always has.
class WindowTransfers final : public PollTransfers {
 public:
  explicit WindowTransfers(PortOperations& ops) : ops_(ops) {}
  std::size_t waiting() override { return ops_.WaitingBytes(); }
  bool write(const std::uint8_t* data, std::size_t count) override;
  bool read(std::uint8_t* buffer, std::size_t count, std::uint32_t& moved) override;
  std::optional<std::chrono::steady_clock::time_point> lastByteTime() override {
    return ops_.LastByteTime();
  }
  bool timedLine() override { return ops_.TimedLine(); }

 private:
  PortOperations& ops_;
};

// Transfers straight on the port layer, for a poller that handles failures itself: the
// first failure ends the poll and is kept here.
class DirectTransfers final : public PollTransfers {
 public:
  DirectTransfers(PortLayer& port, int handle) : port_(port), handle_(handle) {}
  std::size_t waiting() override;
  bool write(const std::uint8_t* data, std::size_t count) override;
  bool read(std::uint8_t* buffer, std::size_t count, std::uint32_t& moved) override;
  std::optional<std::chrono::steady_clock::time_point> lastByteTime() override { return lastByte_; }
  bool timedLine() override { return port_.timedLine(handle_); }

  // The failure that ended the poll; Kind::None when none did.
  const PortError& error() const { return error_; }

 private:
  PortLayer& port_;
  int handle_;
  PortError error_;
  std::optional<std::chrono::steady_clock::time_point> lastByte_;
};

}  // namespace brovik
