// The read rule of the port layer, measured on a pseudo-terminal: how long a silent
// read takes, where the inter-byte gap cuts a read, and how fast a full read returns.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

#include "common/pty_pair.h"
#include "port/serial/posix_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times the port layer's read() in three situations, with the pseudo-terminal's master playing the
// far device: nothing sent, a full buffer already waiting, and two bytes a known gap apart. The
// first two give a summary of durations, the third a count of reads that got both bytes. All share
// one open port, so each gap trial clears its leftovers before the next begins.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The zero timeout makes poll return at once, so this takes what is there and never waits for
// more.
void drain(int master) {
  std::uint8_t buf[256];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    if (::read(master, buf, sizeof buf) <= 0) break;
  }
}

// Takes its own copy to sort, and needs at least one value. The median is the upper middle one: of
// 30 values, the 16th.
void summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  std::printf("%-44s n=%zu mean=%.2f ms min=%.2f median=%.2f max=%.2f\n", what, v.size(), mean,
              v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main() {
  brovik::testing::TempHome home;
  brovik::testing::PtyPair pty;
  const int master = pty.master();
  brovik::testing::mapPort(home, "COM1", pty.slaveName());

  brovik::PosixPortLayer port;
  brovik::OpenFailure failure;
  const int h = port.open("COM1", failure);
  if (h < 0 || !port.applyTimeouts(h, failure) || !port.applyLineSettings(h, failure)) {
    std::fprintf(stderr, "bench_port_timing: %s\n", failure.message.c_str());
    return 1;
  }
  std::uint8_t buf[30];
  brovik::ReadResult got;
  brovik::PortError err;

  std::vector<double> silent;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    port.read(h, buf, 30, got, err);
    silent.push_back(ms(Clock::now() - t0));
  }
  summary("silent read of 30 bytes (rule: 40 ms)", silent);

  std::vector<double> full;
  for (int i = 0; i < 30; ++i) {
    // Sent before the clock starts, so the sending is not part of the measured time.
    pty.send(std::vector<std::uint8_t>(30, 0x11));
    const auto t0 = Clock::now();
    port.read(h, buf, 30, got, err);
    full.push_back(ms(Clock::now() - t0));
  }
  summary("read of 30 bytes already there", full);

  std::printf("gap between two bytes -> reads that kept the second byte (of 20)\n");
  for (double gapMs : {1.0, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 8.0}) {
    int kept = 0;
    for (int i = 0; i < 20; ++i) {
      // The bytes come from a second thread because the gap must pass while this one is inside the
      // read.
      std::thread peer([&] {
        pty.send(std::vector<std::uint8_t>{0x55});
        // Microseconds keep the half steps: 2.5 ms becomes 2500. The sleep may run longer than
        // asked, so the real gap is at least this.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>(gapMs * 1000)));
        pty.send(std::vector<std::uint8_t>{0x55});
      });
      port.read(h, buf, 30, got, err);
      // Once joined, the second byte has been sent, so the clearing below can find it if the read
      // was cut.
      peer.join();
      if (got.moved >= 2) ++kept;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      drain(master);
      port.read(h, buf, 30, got, err);  // clear what the cut read left behind
    }
    std::printf("  gap %.1f ms: %d/20 kept\n", gapMs, kept);
  }
  port.close(h);
  return 0;
}
