#pragma once

// The simulator's voice: the trace of every byte on standard output, one line a event
// with the wall-clock time (and with --timestamps the monotonic time). Complaints go to
// standard error through the port layer's diagnostics (port/diagnostics.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "link/state/frame_text.h"

namespace brovik::sim {

using SteadyClock = std::chrono::steady_clock;

// With --timestamps, lines start with the monotonic clock as well.
void setMonotonicStamps(bool on);

// Seconds on the monotonic clock, to the microsecond: "12345.678901".
std::string monotonicTime(SteadyClock::time_point at);

// The most trace text waiting for standard output. The trace goes out through a queue
// that a thread of its own writes: the gateway never waits for whoever reads the trace.
// A reader that stops reading (a pager whose screen is full, a paused terminal) fills
// the queue, and the lines that find it full are dropped and counted.
inline constexpr std::size_t kTraceQueueBytes = 1 << 20;

// How long the end of a run waits for the queued trace to be written.
inline constexpr std::chrono::milliseconds kTraceDrainWait{2000};

// One line on stdout, written as soon as standard output takes it once handed over (see
// handOverTrace): the trace is read through pipes. at is when the line's event happened,
// for the monotonic stamp.
void emit(const std::string& text, SteadyClock::time_point at = SteadyClock::now());

// Hands the lines queued so far to the thread that writes them. The run calls it before
// it waits: waking that thread earlier would compete with the run for the processor just
// when a reply goes out and its time is taken.
void handOverTrace();

// Trace lines dropped so far: the queue was full, or standard output failed.
std::uint64_t droppedTraceLines();

// Waits at most wait for the queued lines to be written; those still waiting then are
// dropped. Returns all the lines dropped in the run. Later lines are dropped too.
std::uint64_t finishTrace(std::chrono::milliseconds wait = kTraceDrainWait);

// "<-" or "->", the bytes in hex and what they are.
void trace(std::string_view direction, std::span<const std::uint8_t> bytes, const std::string& what,
           SteadyClock::time_point at = SteadyClock::now());

}  // namespace brovik::sim
