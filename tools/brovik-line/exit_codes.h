#pragma once

// The exit codes of brovik-line's commands ports, map, unmap and log (check exits as a
// monitoring plugin does: check_verdict.h).

namespace brovik::line {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

}  // namespace brovik::line
