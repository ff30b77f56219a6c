#pragma once

// The window's view of the line, as it tells it to a local reader (a monitoring check):
// the record and its text. The text is key=value lines in a fixed order, at most
// kLineViewMaxBytes long:
//
//   format=brovik-line-view
//   version=2
//   mode=polling                 polling, idle, port-failed or sending
//   port=COM2                    the port the window polls or has selected
//   device=/dev/ttyUSB0          where it leads; bytes outside ! to ~ and % as %XX;
//                                empty when the path is too long to tell
//   device_number=188:0          major:minor of that device
//   last_polls=11111L1100        the last polls since Start, oldest first: 1 answered,
//                                L late (a reply frame that answers an earlier poll),
//                                0 unanswered, G garbled (bytes and no reply frame);
//                                up to 10, none before the first
//   last_status=0015,0015,...    for each of those polls the status word of the reply
//                                frame it read (answered or late), - for none
//   last_reply_ms=21.3,20.9,...  for each of those polls the reply time in ms, from the
//                                request written to the reply's last byte, - for none
//                                (a late or unanswered poll, or a time not known)
//   sent=124                     polls sent since Start
//   answered=122                 of them answered in time (a reply frame found)
//   late=0                       of them late
//   garbled=0                    of them garbled: bytes and no frame, or status bits set
//                                beyond the controllers the status word carries
//   silent_polls=0               polls since the last answered one, as the window counts
//   link=up                      up or down by the window's rule on silent_polls
//   reply_age_ms=340             since the last reply frame was decoded (in time or
//                                late); none before one
//   controllers=1,3,5            lit in the window; none when none is
//   status_word=0x0005           the status word of the last reply frame decoded
//   tick_mono_ms=81234567        CLOCK_MONOTONIC of the last tick that polled; none before
//                                one; never after now_mono_ms
//   now_mono_ms=81234790         CLOCK_MONOTONIC when the record was made
//
// Plain data and pure functions; both the window and the command-line tools use them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/state/poll_outcome.h"

namespace brovik {

inline constexpr std::string_view kLineViewFormat = "brovik-line-view";
inline constexpr int kLineViewVersion = 2;
// A record is less than 1 KiB; a reader takes no more than this.
inline constexpr std::size_t kLineViewMaxBytes = 1023;
// How many of the last polls the record carries.
inline constexpr std::size_t kLineViewPolls = 10;
// The longest device text (after escaping) that a record carries.
inline constexpr std::size_t kLineViewDeviceMax = 400;

// The window's poll mode as the record names it.
enum class ViewMode { Polling, Idle, PortFailed, Sending };

// One of the last polls as the record tells it.
struct ViewPoll {
  PollOutcome outcome = PollOutcome::Unanswered;
  std::optional<std::uint16_t> status;  // of the reply frame it read, answered or late
  std::optional<double> replyMs;        // answered only, to 0.1 ms

  bool operator==(const ViewPoll&) const = default;
};

struct LineView {
  ViewMode mode = ViewMode::Idle;
  int port = 0;        // 1..8
  std::string device;  // empty when not told
  unsigned deviceMajor = 0;
  unsigned deviceMinor = 0;
  std::vector<ViewPoll> lastPolls;  // oldest first
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t late = 0;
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

// The letter of a poll's outcome in last_polls.
char pollLetter(PollOutcome outcome);

// Reads a record strictly: the format and a version this reader knows (it says which it
// knows otherwise), the exact keys in their order, each line ending in a newline,
// printable ASCII only, every value in its range and consistent with the others
// (answered, late and garbled within sent, a status and a reply time for each of the last
// polls, a status only for polls that read a reply, a time only for answered ones, link by the
// window's rule, the last poll tick not after now), no more than kLineViewMaxBytes. Anything else
// is refused with the reason.
ParsedLineView parseLineView(std::string_view text);

}  // namespace brovik
