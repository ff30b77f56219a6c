/*
 * Turns a system_clock time into local-time text to the millisecond, as a clock time alone or as a
 * date with its UTC offset; both take their parts from the same split into seconds and remainder.
 */
#include "time_text.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace brovik::line {
namespace {

// The local time of when, and the milliseconds within its second.
tm localParts(std::chrono::system_clock::time_point when, int& millis) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  // floor rounds towards the past, so a time before the epoch still has 0..999 ms: -1 ms gives
  // second -1 and 999.
  const auto secs = floor<seconds>(sinceEpoch);
  millis = static_cast<int>(duration_cast<milliseconds>(sinceEpoch - secs).count());
  const time_t t = static_cast<time_t>(secs.count());
  tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace

std::string clockText(std::chrono::system_clock::time_point when) {
  int millis = 0;
  const tm local = localParts(when, millis);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                millis);
  return text;
}

std::string isoTime(std::chrono::system_clock::time_point when) {
  int millis = 0;
  const tm local = localParts(when, millis);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // Whole minutes east of UTC; the sign is printed apart, so -12600 s gives -210 and "-03:30".
  const long offset = local.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, millis, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  return text;
}

}  // namespace brovik::line
