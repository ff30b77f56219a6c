/*
 * Makes single polls on an open port and gathers what the port brings between them. The caller
 * drains the input, credits what was heard to the poll before, clears it and then calls pollOnce,
 * which writes the request and reads the reply through the poll cycle's step; waitListening fills
 * the time to the next tick. Heard carries the bytes from one to the other, and its portDone
 * outlives clear(), so a port that failed a read is not listened to again.
 */
#include "check_poll.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "link/cycle/poll_step.h"
#include "link/state/frames.h"
#include "link/state/thresholds.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/signal_pipe.h"
#include "port/serial/line_status.h"
#include "port/serial/read_rule.h"

namespace brovik::line {
namespace {

using Steady = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// A failed transfer in words: the port layer's, but for a hang-up, which the port layer
// words as the window's boxes do.
std::string transferError(PosixPortLayer& layer, const PortError& error) {
  if (error.kind == PortError::Kind::HandleEof) return _("the line hung up");
  return layer.describe(error);
}

void readLine(PollResult& result, int handle) {
  const LineStatus line = readLineStatus(handle);
  result.hardwareFlowControl = line.hardwareFlowControl;
  result.clearToSend = line.clearToSend;
  // A queue length that the port does not tell is reported as 0.
  result.outputQueued = line.outputQueued.value_or(0);
}

// A failed transfer: its words, and whether the device went away.
void transferFailed(PollResult& result, PosixPortLayer& layer, const char* what,
                    const PortError& error, const DeviceNames& names) {
  result.failure = fill(what, {transferError(layer, error)});
  // The device is looked for only after a failure of the kind that goneKindOfFailure accepts;
  // other errors end with their words alone.
  if (goneKindOfFailure(error) && names.goneAfterLooks()) {
    result.disconnected = true;
    result.failure += _(", the device is gone");
  }
}

// Reads what waits on the port now into heard; false when the read failed.
bool takeArrivals(PosixPortLayer& layer, int handle, Heard& heard) {
  std::array<std::uint8_t, kReplyBufferSize> buffer{};
  ReadResult got;
  PortError error;
  if (!layer.read(handle, buffer.data(), buffer.size(), got, error)) return false;
  heard.bytes.insert(heard.bytes.end(), buffer.begin(), buffer.begin() + got.moved);
  // A read that moved nothing keeps the stamp of the bytes before it.
  if (got.moved > 0) heard.last = got.lastByte;
  return true;
}

}  // namespace

int waitListening(Deadline deadline, PosixPortLayer& layer, int handle, Heard& heard) {
  while (true) {
    const Steady::time_point now = Steady::now();
    if (deadline.expired(now)) return 0;
    const timespec wait = deadline.asTimespec(now);
    std::array<pollfd, 2> p{pollfd{stopSignalFd(), POLLIN, 0}, pollfd{handle, POLLIN, 0}};
    // Once portDone is set, only the stop signal's descriptor is polled: a hung-up port would end
    // every wait at once and make the loop spin.
    const int r = ::ppoll(p.data(), heard.portDone ? 1 : 2, &wait, nullptr);
    if (r < 0 && errno != EINTR) return 0;
    // A time-out or an interrupted wait goes round again, and the time left is worked out afresh
    // from the deadline.
    if (r <= 0) continue;
    if (p[0].revents != 0) {
      // A wake-up that yields no signal does not end the wait.
      if (const int signal = takeStopSignal()) return signal;
    }
    if (!heard.portDone && p[1].revents != 0 && !takeArrivals(layer, handle, heard))
      heard.portDone = true;
  }
}

void drainInput(PosixPortLayer& layer, int handle, std::chrono::microseconds holdBack,
                Heard& heard) {
  if (heard.portDone) return;
  // poll takes whole milliseconds and the cast cuts off the fraction, so 999 µs are added to round
  // up: a sum of 2100 µs waits 3 ms, not 2, and the quiet time is never cut short.
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
      kReadInterval + holdBack + std::chrono::microseconds(999));
  const Steady::time_point end = Steady::now() + kPollInterval;
  while (Steady::now() < end) {
    pollfd p{handle, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const std::size_t before = heard.bytes.size();
    // A port that reports input but gives no byte is done too; otherwise poll would return at once
    // until the end of the period.
    if (!takeArrivals(layer, handle, heard) || heard.bytes.size() == before) {
      heard.portDone = true;
      return;
    }
  }
}

void creditLateReply(PollResult& poll, const Heard& heard, Steady::time_point writtenAt) {
  // A poll that has its reply or failed keeps its result, whatever came after it.
  if (poll.replied() || !poll.failure.empty() || heard.bytes.empty()) return;
  std::array<std::uint8_t, kReplyBufferSize> buffer{};
  // At most kReplyBufferSize bytes are scanned, the earliest ones; a shorter catch leaves zeros
  // behind it.
  std::copy_n(heard.bytes.begin(), std::min(heard.bytes.size(), buffer.size()), buffer.begin());
  const std::optional<std::uint16_t> status = scanReply(buffer);
  if (!status) return;
  poll.late = true;
  if (heard.last) {
    // Measured to the last byte heard, so writtenAt must still be this poll's: the crediting has
    // to come before the next pollOnce, which overwrites it.
    poll.lateMs = std::chrono::duration<double, std::milli>(*heard.last - writtenAt).count();
  }
  poll.status = status;
  poll.controllers = controllersOf(*status);
  // Judged on the bytes of the poll's own read and the later ones together.
  poll.garbled = garbledPoll(poll.bytes + heard.bytes.size(), status);
}

// Fills the result in stages, so that a failure keeps what was learnt before it: a failed write
// leaves the line status at most, a failed read also the timings and the bytes received. The reply
// fields are set only after a read that succeeded.
PollResult pollOnce(PosixPortLayer& layer, int handle, LinkState& state, int n,
                    const DeviceNames& names, Steady::time_point& writtenAt) {
  PollResult result;
  result.n = n;
  result.when = std::chrono::system_clock::now();
  DirectTransfers transfers(layer, handle);
  const PollStep step = pollStep(state, transfers);
  writtenAt = step.writtenAt;
  if (!step.written) {
    const PortError& error = transfers.error();
    result.outputStalled = error == PortError::fromErrno(ETIMEDOUT);
    if (result.outputStalled) {
      // A write that gave up because the port took nothing before its deadline.
      result.failure = fill(_("write failed: {1}"), {_("the port took no output in time")});
    } else {
      transferFailed(result, layer, _("write failed: {1}"), error, names);
    }
    // A device that is gone is not asked for its line status.
    if (!result.disconnected) readLine(result, handle);
    return result;
  }
  // The step returns as its read ends: the scan after it takes no time worth telling.
  result.readMs = std::chrono::duration<double, std::milli>(Steady::now() - step.writtenAt).count();
  result.bytes = step.bytes;
  if (result.bytes > 0) {
    result.gapMs = std::chrono::duration<double, std::milli>(layer.longestGap()).count();
  }
  // The copy is capped at the buffer's size, whatever count the step gives.
  result.received.assign(state.replyBuffer.begin(),
                         state.replyBuffer.begin() +
                             static_cast<std::ptrdiff_t>(std::min(result.bytes, kReplyBufferSize)));
  if (!step.read) {
    transferFailed(result, layer, _("read failed: {1}"), transfers.error(), names);
    if (result.disconnected) return result;
  }
  readLine(result, handle);
  if (!step.read) return result;

  result.answered = step.outcome == PollOutcome::Answered;
  result.late = step.outcome == PollOutcome::Late;
  result.replyMs = step.replyMs;
  // With waitingBefore other than 0 the poll still counts as late, but lateMs stays unset.
  if (result.late && step.waitingBefore == 0 && step.sinceWriteMs)
    result.lateMs = step.sinceWriteMs;
  result.status = step.status;
  if (step.status) result.controllers = controllersOf(*step.status);
  result.garbled = step.garbled;
  return result;
}

}  // namespace brovik::line
