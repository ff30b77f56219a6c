/*
 * Backs the pause with sleep_for, which may last longer than asked.
 */
#include "link/cycle/clock.h"

#include <thread>

namespace brovik {

void SystemLocalClock::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace brovik
