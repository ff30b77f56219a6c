// The poll period of the real window on a pseudo-terminal with an answering gateway:
// the interval between poll frames as the gateway sees them, and the CPU time the
// program uses meanwhile.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "common/qt_wait.h"
#include "common/test_windows.h"

namespace {

// Clicks Start on the real form, lets the event loop run until the peer has seen enough poll
// frames, then clicks Stop and works out the gaps between their arrival times. CPU time comes from
// getrusage() for the whole process, read before and after the wait, so it covers all its threads.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // 40 polls by default and at least 3; text that is not a number counts as 0 and so gives 3.
  const int polls = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
  // Qt picks its platform when the application is constructed, so the variable is set before this;
  // a value already in the environment is kept.
  QApplication app(argc, argv);
  brovik::testing::WindowOnPty w;
  auto& peer = w.peer;
  auto& state = w.state;
  auto& form = w.form;
  form.Start->click();
  const double cpu0 = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  brovik::testing::waitUntil([&] { return peer.polls().size() >= static_cast<std::size_t>(polls); },
                             polls * 1000);
  const double cpu = cpuSeconds() - cpu0;
  const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
  form.Stop->click();

  const auto times = peer.polls();
  std::vector<double> gaps;
  // Each gap needs two arrivals, so n polls give n - 1 gaps, and a single poll gives none.
  for (std::size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  }
  if (gaps.empty()) {
    std::printf("no polls arrived\n");
    return 1;
  }
  const double mean =
      std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
  double var = 0;
  // The sum is divided by n below: gaps of 550 and 570 ms have mean 560, sum 200 and deviation 10.
  for (double g : gaps) var += (g - mean) * (g - mean);
  const auto [lo, hi] = std::minmax_element(gaps.begin(), gaps.end());
  std::printf("poll interval (rule: 560 ms) n=%zu mean=%.2f ms sd=%.2f min=%.2f max=%.2f\n",
              gaps.size(), mean, std::sqrt(var / static_cast<double>(gaps.size())), *lo, *hi);
  std::printf("link: silentPolls=%d replyStreak=%d lamps 1,3: %d,%d\n", state.silentPolls,
              state.replyStreak, state.stationOnline[1], state.stationOnline[3]);
  // The share is of one core, so several busy threads could take it past 100 %.
  std::printf("cpu while polling: %.3f s over %.1f s (%.2f %%)\n", cpu, elapsed,
              100.0 * cpu / elapsed);
  return 0;
}
