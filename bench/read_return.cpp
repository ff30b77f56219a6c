// How long after the last byte of a reply the port layer's read returns: a poll frame
// written and the reply read through the port layer, against the gateway simulator on a
// pseudo-terminal, comparing the read's return with the arrival of its last byte as the
// layer reports it. The read rule puts the return one inter-byte interval after the last
// byte; what comes on top is the cost of waking up.
//
// Usage: bench_read_return COMn READS [PERIOD_MS]   (COMn from the device map)
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "port/serial/posix_port.h"

namespace {

constexpr int kDefaultPeriodMs = 100;  // the rule does not depend on the poll period
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::puts("Usage: bench_read_return COMn READS [PERIOD_MS]");
    return kExitOk;
  }
  const int reads = argc >= 3 ? std::atoi(argv[2]) : 0;
  const int periodMs = argc >= 4 ? std::atoi(argv[3]) : kDefaultPeriodMs;
  if (argc < 3 || argc > 4 || reads < 1 || periodMs < 1) {
    std::fputs("usage: bench_read_return COMn READS [PERIOD_MS]\n", stderr);
    return kExitUsage;
  }
  brovik::PosixPortLayer port;
  brovik::OpenFailure failure;
  const int h = port.open(argv[1], failure);
  if (h < 0 || !port.applyTimeouts(h, failure) || !port.applyLineSettings(h, failure)) {
    std::fprintf(stderr, "bench_read_return: %s\n", failure.message.c_str());
    return kExitFailed;
  }

  std::uint8_t buffer[brovik::kReplyBufferSize];
  std::vector<double> after;
  int answered = 0;
  timespec due{};
  ::clock_gettime(CLOCK_MONOTONIC, &due);
  for (int i = 0; i < reads; ++i) {
    std::uint32_t moved = 0;
    brovik::PortError error;
    if (!port.write(h, brovik::pollRequest.data(), brovik::pollRequest.size(), moved, error)) {
      std::fprintf(stderr, "bench_read_return: write failed: %s\n", port.describe(error).c_str());
      return kExitFailed;
    }
    brovik::ReadResult got;
    port.read(h, buffer, sizeof buffer, got, error);
    const auto returned = std::chrono::steady_clock::now();
    if (const auto last = got.lastByte; got.moved > 0 && last) {
      ++answered;
      after.push_back(ms(returned - *last));
    }
    due.tv_nsec += periodMs * 1000000L;
    due.tv_sec += due.tv_nsec / 1000000000L;
    due.tv_nsec %= 1000000000L;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
  }
  port.close(h);
  std::printf("reads %d, answered %d\n", reads, answered);
  if (after.empty()) return kExitFailed;
  std::sort(after.begin(), after.end());
  const std::size_t n = after.size();
  // The median of an even count is the mean of the middle two; p95 is the nearest rank.
  const double median = (after[(n - 1) / 2] + after[n / 2]) / 2;
  std::printf(
      "read return after the last byte: median %.3f ms, p95 %.3f ms, min %.3f ms, max %.3f ms\n",
      median, after[(n * 95 + 99) / 100 - 1], after.front(), after.back());
  return kExitOk;
}
