#pragma once

// The timing of a reply on the line: the pieces it goes out in, and how long after the
// previous one each goes.

#include <chrono>
#include <cstdint>
#include <vector>

#include "options.h"

namespace brovik::sim {

// A piece of a reply and how long after the previous piece (the first: after the poll)
// it goes on the line.
struct Piece {
  std::chrono::microseconds after{0};
  std::vector<std::uint8_t> bytes;
};

// The reply in pieces: whole by default, byte by byte with --pace, cut in the middle
// with --split; the first piece waits for --delay.
std::vector<Piece> planDelivery(const std::vector<std::uint8_t>& reply, const Options& options);

}  // namespace brovik::sim
