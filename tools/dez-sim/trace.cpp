#include "trace.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "dez_sim_core.h"

namespace brovik::sim {

namespace {

// With --timestamps, lines start with the monotonic clock as well.
bool monotonicStamps = false;

std::string wallTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

}  // namespace

void setMonotonicStamps(bool on) {
  monotonicStamps = on;
}

std::string monotonicTime(SteadyClock::time_point at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us.count() / 1000000),
                static_cast<long long>(us.count() % 1000000));
  return text;
}

void emit(const std::string& text, SteadyClock::time_point at) {
  std::string line = wallTime() + " " + text + "\n";
  if (monotonicStamps) line = monotonicTime(at) + " " + line;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void trace(std::string_view direction, std::span<const std::uint8_t> bytes, const std::string& what,
           SteadyClock::time_point at) {
  emit(std::string(direction) + " " + hexBytes(bytes) + "  " + what, at);
}

void complain(const std::string& text) {
  std::fprintf(stderr, "dez-sim: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string errorText(int error) {
  return std::strerror(error);
}

std::string statusText(std::uint16_t status) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status));
  return text;
}

}  // namespace brovik::sim
