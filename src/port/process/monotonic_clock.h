#pragma once

#include <cstdint>

namespace brovik {

// CLOCK_MONOTONIC in milliseconds: the same clock for every process of the machine.
std::int64_t monotonicMs();

}  // namespace brovik
