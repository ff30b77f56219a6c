#pragma once

#include <chrono>
#include <cstddef>

namespace brovik {

// One character on the gateway line: at 4800 baud with 8 data bits, even parity and
// 2 stop bits a character is 12 bit times.
inline constexpr std::chrono::microseconds kLineByteTime{2500};

// The time that count characters take on the line.
constexpr std::chrono::microseconds lineTransmitTime(std::size_t count) {
  return kLineByteTime * static_cast<std::chrono::microseconds::rep>(count);
}

}  // namespace brovik
