#pragma once

// The window's view of the line, as it tells it to a local reader (a monitoring check):
// the record and its text. The text is key=value lines in a fixed order, at most
// kLineViewMaxBytes long:
//
//   format=brovik-line-view
//   version=1
//   mode=polling                 polling, idle, port-failed or sending
//   port=COM2                    the port the window polls or has selected
//   device=/dev/ttyUSB0          where it leads; bytes outside ! to ~ and % as %XX;
//                                empty when the path is too long to tell
//   device_number=188:0          major:minor of that device
//   last_polls=1111111100        the last polls since Start, oldest first: 1 answered,
//                                0 not; up to 10, none before the first
//   sent=124                     polls sent since Start
//   answered=122                 of them answered (a reply frame found)
//   garbled=0                    of them garbled: bytes and no frame, or status bits set
//                                beyond the controllers the status word carries
//   silent_polls=0               polls since the last answered one, as the window counts
//   link=up                      up or down by the window's rule on silent_polls
//   reply_age_ms=340             since the last reply frame was decoded; none before one
//   controllers=1,3,5            lit in the window; none when none is
//   status_word=0x0005           the status word of the last reply frame decoded
//   tick_mono_ms=81234567        CLOCK_MONOTONIC of the last poll tick; none before one
//   now_mono_ms=81234790         CLOCK_MONOTONIC when the record was made
//
// Plain data and pure functions; both the window and the command-line tools use them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik {

inline constexpr std::string_view kLineViewFormat = "brovik-line-view";
inline constexpr int kLineViewVersion = 1;
// A record is less than 1 KiB; a reader takes no more than this.
inline constexpr std::size_t kLineViewMaxBytes = 1023;
// How many of the last polls the record carries.
inline constexpr std::size_t kLineViewPolls = 10;
// The longest device text (after escaping) that a record carries.
inline constexpr std::size_t kLineViewDeviceMax = 400;

// The window's poll mode as the record names it.
enum class ViewMode { Polling, Idle, PortFailed, Sending };

struct LineView {
  ViewMode mode = ViewMode::Idle;
  int port = 0;        // 1..8
  std::string device;  // empty when not told
  unsigned deviceMajor = 0;
  unsigned deviceMinor = 0;
  std::vector<bool> lastPolls;  // oldest first; true for an answered poll
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t garbled = 0;
  std::int32_t silentPolls = 0;
  bool linkUp = false;
  std::optional<std::int64_t> replyAgeMs;
  std::vector<int> controllers;  // ascending, 1..15
  std::uint16_t statusWord = 0;
  std::optional<std::int64_t> tickMonoMs;
  std::int64_t nowMonoMs = 0;

  bool operator==(const LineView&) const = default;
};

// "polling", "idle", "port-failed", "sending".
std::string_view viewModeName(ViewMode mode);

// The record's text. Always well formed and at most kLineViewMaxBytes long: a device text
// too long is left out, lists beyond their limits are cut.
std::string serialiseLineView(const LineView& view);

// A record read back: the view, or what is wrong with the text.
struct ParsedLineView {
  std::optional<LineView> view;
  std::string error;  // empty when view holds
};

// Reads a record strictly: the exact keys in their order, each line ending in a newline,
// printable ASCII only, every value in its range and consistent with the others (answered
// and garbled within sent, link by the window's rule), no more than kLineViewMaxBytes.
// Anything else is refused with the reason.
ParsedLineView parseLineView(std::string_view text);

}  // namespace brovik
