#pragma once

// The simulator's voice: the trace of every byte on standard output, one line a event
// with the wall-clock time (and with --timestamps the monotonic time), and complaints on
// standard error.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brovik::sim {

using SteadyClock = std::chrono::steady_clock;

// With --timestamps, lines start with the monotonic clock as well.
void setMonotonicStamps(bool on);

// Seconds on the monotonic clock, to the microsecond: "12345.678901".
std::string monotonicTime(SteadyClock::time_point at);

// One line on stdout, flushed at once: the trace is read through pipes. at is when the
// line's event happened, for the monotonic stamp.
void emit(const std::string& text, SteadyClock::time_point at = SteadyClock::now());

// "<-" or "->", the bytes in hex and what they are.
void trace(std::string_view direction, std::span<const std::uint8_t> bytes, const std::string& what,
           SteadyClock::time_point at = SteadyClock::now());

// "dez-sim: text" on stderr.
void complain(const std::string& text);

std::string errorText(int error);

// "0x0097".
std::string statusText(std::uint16_t status);

}  // namespace brovik::sim
