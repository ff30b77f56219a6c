#pragma once

// The check's polls on the open port, each as the window's poll tick makes it, and what
// the port brings between them: the input emptied before a request, a late reply
// listened for after one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "check_device.h"
#include "check_report.h"
#include "link/state/link_state.h"
#include "port/process/deadline.h"
#include "port/serial/posix_port.h"

namespace brovik::line {

// What the port brought between two polls: the bytes, and when the last of them came.
struct Heard {
  std::vector<std::uint8_t> bytes;
  std::optional<std::chrono::steady_clock::time_point> last;
  bool portDone = false;  // the port failed a read: no more listening to it

  void clear() {
    bytes.clear();
    last.reset();
  }
};

// Waits until the deadline or a stop signal, reading and stamping what the port brings
// meanwhile; the signal's number, or 0 at the deadline.
int waitListening(Deadline deadline, PosixPortLayer& layer, int handle, Heard& heard);

// The input thrown away before a request, as bytes are read until the line has been quiet
// for the read's gap and the driver's hold-back (a flush alone would leave what a UART's
// FIFO holds), within one poll period for a line that never goes quiet.
// holdBack is the driver's, looked up once at the open: a device that is being pulled can
// keep a look into its sysfs folder waiting for seconds.
void drainInput(PosixPortLayer& layer, int handle, std::chrono::microseconds holdBack,
                Heard& heard);

// A poll that read no reply frame, and what the port brought after its read: a reply
// frame there makes it a late poll, and its status word tells the controllers.
void creditLateReply(PollResult& poll, const Heard& heard,
                     std::chrono::steady_clock::time_point writtenAt);

// One poll as the window's poll tick makes it (the poll cycle's own step), straight on
// the port layer: the failures are the check's to tell. writtenAt gets the time its
// request was written.
PollResult pollOnce(PosixPortLayer& layer, int handle, LinkState& state, int n,
                    const DeviceNames& names, std::chrono::steady_clock::time_point& writtenAt);

}  // namespace brovik::line
