/*
 * Runs one poll over an abstract set of transfers and classifies it as unanswered, garbled, late
 * or answered. The shared link state is updated by one scan of the receive buffer, the outcome
 * rests on a separate scan that leaves that state alone. The adapters at the end decide what a
 * failed transfer does: the window's reports success regardless, the direct one passes the failure
 * on and so ends the poll.
 */
#include "link/cycle/poll_step.h"

#include <algorithm>

#include "link/state/frames.h"
#include "link/state/line.h"

namespace brovik {

// The bound depends on the status, as encodeReply doubles a byte equal to DLE: 7 bytes for 0x002A,
// 8 for 0x0010.
std::chrono::microseconds shortestReply(std::uint16_t status) {
  return lineTransmitTime(encodeReply(status).size());
}

PollStep pollStep(LinkState& state, PollTransfers& transfers) {
  PollStep step;
  state.stationOnline.fill(0);
  // Counted before the write, so a poll that fails early is silent too; a frame found by Nastrojka
  // sets it back to 0.
  state.silentPolls = state.silentPolls + 1;
  // Asked before the write: bytes already here cannot answer this request.
  step.waitingBefore = transfers.waiting();
  step.written = transfers.write(pollRequest.data(), pollRequest.size());
  if (!step.written) return step;
  step.writtenAt = transfers.now();
  // Without this, a frame left from the previous poll could be found again after a short or empty
  // read.
  std::fill_n(state.replyBuffer.begin(), kReplyBytesZeroed, 0);
  std::uint32_t moved = 0;
  step.read = transfers.read(state.replyBuffer.data(), kReplyBufferSize, moved);
  step.bytes = moved;
  if (!step.read) return step;

  // The outcome from this read's own bytes, whatever a step nested in a transfer left in
  // the shared state.
  step.status = scanReply(state.replyBuffer);
  Nastrojka(state);
  step.garbled = garbledPoll(step.bytes, step.status);
  if (!step.status) {
    step.outcome = step.bytes > 0 ? PollOutcome::Garbled : PollOutcome::Unanswered;
    return step;
  }
  std::optional<std::chrono::steady_clock::duration> took;
  if (const auto last = transfers.lastByteTime()) {
    took = *last - step.writtenAt;
    step.sinceWriteMs = std::chrono::duration<double, std::milli>(*took).count();
  }
  // With no arrival time, or on an untimed line, only the waiting bytes can mark a reply late.
  const bool tooSoon = took && transfers.timedLine() && *took < shortestReply(*step.status);
  if (step.waitingBefore > 0 || tooSoon) {
    step.outcome = PollOutcome::Late;
    return step;
  }
  step.outcome = PollOutcome::Answered;
  step.replyMs = step.sinceWriteMs;
  return step;
}

bool WindowTransfers::write(const std::uint8_t* data, std::size_t count) {
  ops_.MessageForRemikont(data, static_cast<std::int32_t>(count));
  return true;
}

bool WindowTransfers::read(std::uint8_t* buffer, std::size_t count, std::uint32_t& moved) {
  moved = ops_.ReadFromGateway(buffer, static_cast<std::int32_t>(count));
  return true;
}

std::size_t DirectTransfers::waiting() {
  std::size_t count = 0;
  PortError ignored;
  return port_.waiting(handle_, count, ignored) ? count : 0;
}

bool DirectTransfers::write(const std::uint8_t* data, std::size_t count) {
  std::uint32_t moved = 0;
  return port_.write(handle_, data, count, moved, error_);
}

bool DirectTransfers::read(std::uint8_t* buffer, std::size_t count, std::uint32_t& moved) {
  ReadResult got;
  const bool ok = port_.read(handle_, buffer, count, got, error_);
  // Taken on failure too, so the caller sees what arrived before it.
  moved = got.moved;
  lastByte_ = got.lastByte;
  return ok;
}

}  // namespace brovik
