/*
 * Turns a LineView into key=value text and reads such text back. Both directions go through one
 * key table by position: serialiseLineView makes one value per key, and parseLineView walks the
 * lines with the key's index choosing the check. The writer clamps or drops many values that the
 * reader would refuse, and the reader takes a single spelling of each value, so the paired helpers
 * for escapes, digits and lists must change together. Later lines are checked against earlier
 * ones, which makes the key order part of the logic. Nothing is kept between calls.
 */
#include "link/state/line_view.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "link/state/frame_text.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"

namespace brovik {
namespace {

// Device numbers as the kernel keeps them: 12 bits of major, 20 of minor.
constexpr unsigned kMaxDeviceMajor = (1U << 12) - 1;
// All ones in binary, like the major limit, so each serves as the upper bound when reading and as
// the mask when writing.
constexpr unsigned kMaxDeviceMinor = (1U << 20) - 1;
// Counts and times are at most this many decimal digits (far beyond any real run).
constexpr std::size_t kMaxDigits = 18;
constexpr std::string_view kNone = "none";

// A key's position is its identity: the values in serialiseLineView and the case numbers in
// parseLineView follow this order, so adding or moving a key means changing all three places.
constexpr std::array<std::string_view, 20> kKeys = {
    "format",        "version",     "mode",        "port",          "device",
    "device_number", "last_polls",  "last_status", "last_reply_ms", "sent",
    "answered",      "late",        "garbled",     "silent_polls",  "link",
    "reply_age_ms",  "controllers", "status_word", "tick_mono_ms",  "now_mono_ms"};

// Searched by outcome when writing and by letter when reading, so the letters must stay distinct.
constexpr std::array<std::pair<PollOutcome, char>, 4> kPollLetters = {{
    {PollOutcome::Answered, '1'},
    {PollOutcome::Late, 'L'},
    {PollOutcome::Unanswered, '0'},
    {PollOutcome::Garbled, 'G'},
}};
// An entry of last_status or last_reply_ms that holds nothing.
constexpr std::string_view kNoEntry = "-";
// The longest reply time a record tells, in ms: far beyond any read.
constexpr double kMaxReplyMs = 99999.9;

constexpr std::array<std::pair<ViewMode, std::string_view>, 4> kModes = {{
    {ViewMode::Polling, "polling"},
    {ViewMode::Idle, "idle"},
    {ViewMode::PortFailed, "port-failed"},
    {ViewMode::Sending, "sending"},
}};

constexpr char kHex[] = "0123456789ABCDEF";

// escapeDevice and unescapeDevice share this test, which keeps them inverses. Space, control
// bytes, bytes from 0x7F up and the % sign itself need an escape.
bool plainDeviceByte(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '%';
}

std::string escapeDevice(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    // Where char is signed, a byte above 0x7F would be negative without this cast, and c >> 4
    // would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (plainDeviceByte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string numberText(std::optional<std::int64_t> value) {
  return value ? std::to_string(*value) : std::string(kNone);
}

std::string hex4(std::uint16_t word) {
  // Takes four bits at a time from the top and keeps leading zeros: 0x15 gives "0015", the fixed
  // width that parseHex4 demands.
  return {kHex[(word >> 12) & 0xF], kHex[(word >> 8) & 0xF], kHex[(word >> 4) & 0xF],
          kHex[word & 0xF]};
}

// "21.3": tenths of a millisecond, rounded, within kMaxReplyMs.
std::string replyText(double ms) {
  // Adding 0.5 before the cast rounds to the nearest tenth: 21.26 gives 213.1, cut to 213, written
  // "21.3". The clamp comes first, so the top value still prints as "99999.9".
  const auto tenths = static_cast<long long>(std::clamp(ms, 0.0, kMaxReplyMs) * 10.0 + 0.5);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Splits a comma-separated list; an empty text is an empty list.
std::vector<std::string_view> listItems(std::string_view text) {
  std::vector<std::string_view> items;
  // Without this an empty text would give one empty item, and a record with no polls would fail
  // the count check against last_polls.
  if (text.empty()) return items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) {
      items.push_back(text.substr(from));
      return items;
    }
    items.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
}

// Parsing helpers: each returns false for a value it does not accept.

int hexDigit(char c) {
  // Lower case is refused, so that a byte or word has one spelling, the one kHex writes.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses text that escapeDevice would not write: "%20" is a space, but "%41" fails because A
// needs no escape. On failure out may hold part of a path.
bool unescapeDevice(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!plainDeviceByte(c)) return false;
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hexDigit(text[i + 1]);
    const int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (plainDeviceByte(byte)) return false;  // escaped only what must be
    out += static_cast<char>(byte);
    // Passes the two hex digits; the loop's own step passes the % sign.
    i += 2;
  }
  return true;
}

// A decimal number without sign or leading zeros, at most max.
bool parseNumber(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  // Eighteen digits stay below 10^18, so from_chars cannot overflow 64 bits. An empty text is
  // refused here, which the list and pair parsers rely on.
  if (text.empty() || text.size() > kMaxDigits) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

bool parseTime(std::string_view text, std::int64_t& out) {
  std::uint64_t value = 0;
  if (!parseNumber(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                   value)) {
    return false;
  }
  out = static_cast<std::int64_t>(value);
  return true;
}

// The result tells whether the text is well formed, not whether a time is there: "none" succeeds
// and leaves out empty.
bool parseOptionalTime(std::string_view text, std::optional<std::int64_t>& out) {
  if (text == kNone) {
    out.reset();
    return true;
  }
  std::int64_t value = 0;
  if (!parseTime(text, value)) return false;
  out = value;
  return true;
}

bool parseControllers(std::string_view text, std::vector<int>& out) {
  out.clear();
  if (text == kNone) return true;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string_view item =
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    std::uint64_t n = 0;
    // A doubled or trailing comma gives an empty item, which parseNumber refuses. Zero needs its
    // own test, since parseNumber checks only the upper limit.
    if (!parseNumber(item, kLastLampStation, n) || n == 0) return false;
    if (!out.empty() && static_cast<int>(n) <= out.back()) return false;  // ascending, once
    out.push_back(static_cast<int>(n));
    if (comma == std::string_view::npos) return true;
    from = comma + 1;
  }
}

bool parseDeviceNumber(std::string_view text, unsigned& major, unsigned& minor) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // A colon at the end leaves an empty minor, and a second colon puts a non-digit into it; both
  // fail. The outputs are written only when both halves hold.
  if (!parseNumber(text.substr(0, colon), kMaxDeviceMajor, a) ||
      !parseNumber(text.substr(colon + 1), kMaxDeviceMinor, b)) {
    return false;
  }
  major = static_cast<unsigned>(a);
  minor = static_cast<unsigned>(b);
  return true;
}

bool parseHex4(std::string_view text, std::uint16_t& out) {
  if (text.size() != 4) return false;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// "21.3": digits without leading zeros, a point, one digit.
bool parseReply(std::string_view text, double& out) {
  const std::size_t point = text.find('.');
  // The point must be the last character but one: in "21.3" it is at 2 and the size is 4.
  if (point == std::string_view::npos || point + 2 != text.size()) return false;
  std::uint64_t whole = 0;
  std::uint64_t tenth = 0;
  if (!parseNumber(text.substr(0, point), static_cast<std::uint64_t>(kMaxReplyMs), whole) ||
      !parseNumber(text.substr(point + 1), 9, tenth)) {
    return false;
  }
  // Dividing whole tenths, 213 / 10.0, gives the same double as the recorder's rounding, so a
  // reply time compares equal after going through the text.
  out = static_cast<double>(whole * 10 + tenth) / 10.0;
  return true;
}

bool parseStatusWord(std::string_view text, std::uint16_t& out) {
  if (text.size() != 6 || text[0] != '0' || text[1] != 'x') return false;
  unsigned value = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

char pollLetter(PollOutcome outcome) {
  for (const auto& [o, letter] : kPollLetters)
    if (o == outcome) return letter;
  return '0';
}

std::string_view viewModeName(ViewMode mode) {
  for (const auto& [m, name] : kModes)
    if (m == mode) return name;
  return "idle";
}

std::string serialiseLineView(const LineView& view) {
  std::string device = escapeDevice(view.device);
  // Measured after escaping, when one byte may have become three. The path is dropped whole,
  // because a shortened one would name something else; the reader accepts an empty device.
  if (device.size() > kLineViewDeviceMax) device.clear();
  std::string polls;
  std::string statuses;
  std::string replies;
  // With 12 polls skip is 2, so the newest 10 remain. The size test also keeps the unsigned
  // subtraction from wrapping.
  const std::size_t skip =
      view.lastPolls.size() > kLineViewPolls ? view.lastPolls.size() - kLineViewPolls : 0;
  for (std::size_t i = skip; i < view.lastPolls.size(); ++i) {
    const ViewPoll& p = view.lastPolls[i];
    // Only what a reader accepts: a status for a poll that read a reply, a time for one
    // answered in time.
    const bool reply = replied(p.outcome);
    polls += pollLetter(p.outcome);
    // The three texts advance together, and a poll without a status or time still gets its "-", so
    // entry n of each list belongs to the same poll.
    if (i > skip) {
      statuses += ',';
      replies += ',';
    }
    statuses += reply && p.status ? hex4(*p.status) : std::string(kNoEntry);
    replies += p.outcome == PollOutcome::Answered && p.replyMs ? replyText(*p.replyMs)
                                                               : std::string(kNoEntry);
  }
  std::string controllers;
  int last = 0;
  for (const int c : view.controllers) {
    // Since last starts at 0, this drops zero, negatives, repeats and numbers out of order: {3, 1,
    // 5, 5} is written as "3,5".
    if (c <= last || c > kLastLampStation) continue;  // only what a reader accepts
    if (!controllers.empty()) controllers += ',';
    controllers += std::to_string(c);
    last = c;
  }
  if (controllers.empty()) controllers = kNone;
  const std::string status = statusWordText(view.statusWord);
  // The reader takes exactly one digit from 1 to 8, so another number, such as the 0 of a fresh
  // view, is written as COM1.
  const int port =
      view.port >= kFirstComNumber && view.port <= kLastComNumber ? view.port : kFirstComNumber;

  // Must match kKeys entry by entry: a missing value at the end would still compile and leave an
  // empty string. answered is limited to sent before late takes the rest, so the subtraction
  // cannot wrap: with 124 sent and 122 answered, late is at most 2. link is worked out from
  // silentPolls, not copied from view.linkUp, so the two lines agree.
  const std::array<std::string, kKeys.size()> values = {
      std::string(kLineViewFormat),
      std::to_string(kLineViewVersion),
      std::string(viewModeName(view.mode)),
      "COM" + std::to_string(port),
      device,
      std::to_string(view.deviceMajor & kMaxDeviceMajor) + ":" +
          std::to_string(view.deviceMinor & kMaxDeviceMinor),
      polls,
      statuses,
      replies,
      std::to_string(view.sent),
      std::to_string(std::min(view.answered, view.sent)),
      std::to_string(std::min(view.late, view.sent - std::min(view.answered, view.sent))),
      std::to_string(std::min(view.garbled, view.sent)),
      std::to_string(std::max<std::int32_t>(view.silentPolls, 0)),
      linkUp(std::max<std::int32_t>(view.silentPolls, 0)) ? "up" : "down",
      numberText(view.replyAgeMs),
      controllers,
      status,
      numberText(view.tickMonoMs
                     ? std::optional<std::int64_t>(std::min(*view.tickMonoMs, view.nowMonoMs))
                     : std::nullopt),
      std::to_string(view.nowMonoMs),
  };
  std::string text;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    text += kKeys[i];
    text += '=';
    text += values[i];
    text += '\n';
  }
  return text;
}

ParsedLineView parseLineView(std::string_view text) {
  ParsedLineView result;
  const auto fail = [&](std::string reason) {
    result.view.reset();
    result.error = std::move(reason);
    return result;
  };
  if (text.size() > kLineViewMaxBytes) return fail("longer than a record can be");
  if (text.empty()) return fail("empty");
  // With this settled, the search for a line end in the loop below finds one whenever text
  // remains.
  if (text.back() != '\n') return fail("the last line has no end");

  LineView view;
  std::size_t at = 0;
  for (std::size_t index = 0; index < kKeys.size(); ++index) {
    const std::string_view key = kKeys[index];
    if (at >= text.size()) return fail("ends before " + std::string(key));
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    for (const char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7E) return fail("a byte that is not printable ASCII");
    }
    // Splits at the first = sign, so a device path may contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) {
      return fail("expected " + std::string(key) + "= on line " + std::to_string(index + 1));
    }
    const std::string_view value = line.substr(eq + 1);
    const auto bad = [&] { return fail("bad " + std::string(key)); };
    std::uint64_t n = 0;
    // The cases run in key order, and several use what earlier ones stored: the status and reply
    // lists need the polls, answered and late need sent, and link needs silentPolls.
    switch (index) {
      case 0:
        if (value != kLineViewFormat) return fail("not a line view");
        break;
      case 1:
        if (!parseNumber(value, std::numeric_limits<int>::max(), n)) return bad();
        // Tested before the later keys are looked at, so a record of another version is reported
        // as such and not as a wrong key.
        if (n != static_cast<std::uint64_t>(kLineViewVersion)) {
          return fail("format version " + std::string(value) + ", this reader knows " +
                      std::to_string(kLineViewVersion));
        }
        break;
      case 2: {
        bool known = false;
        for (const auto& [m, name] : kModes) {
          if (value == name) {
            view.mode = m;
            known = true;
          }
        }
        if (!known) return bad();
        break;
      }
      case 3:
        // The size of 4 leaves room for one digit, which holds as long as kLastComNumber is below
        // 10.
        if (value.size() != 4 || value.substr(0, 3) != "COM" ||
            !parseNumber(value.substr(3), kLastComNumber, n) || n < kFirstComNumber) {
          return bad();
        }
        view.port = static_cast<int>(n);
        break;
      case 4:
        if (value.size() > kLineViewDeviceMax || !unescapeDevice(value, view.device)) return bad();
        break;
      case 5:
        if (!parseDeviceNumber(value, view.deviceMajor, view.deviceMinor)) return bad();
        break;
      case 6:
        // An empty value passes and means no polls yet. Status and time start empty and are filled
        // in by the next two cases.
        if (value.size() > kLineViewPolls) return bad();
        for (const char c : value) {
          const auto known = std::find_if(kPollLetters.begin(), kPollLetters.end(),
                                          [c](const auto& entry) { return entry.second == c; });
          if (known == kPollLetters.end()) return bad();
          view.lastPolls.push_back({known->first, std::nullopt, std::nullopt});
        }
        break;
      case 7: {
        const std::vector<std::string_view> items = listItems(value);
        if (items.size() != view.lastPolls.size()) return bad();
        for (std::size_t i = 0; i < items.size(); ++i) {
          ViewPoll& p = view.lastPolls[i];
          if (items[i] == kNoEntry) continue;
          std::uint16_t word = 0;
          // For polls "1L0", "0015,0015,-" is accepted, but a word in third place is refused
          // because that poll read no reply.
          if (!replied(p.outcome) || !parseHex4(items[i], word)) return bad();
          p.status = word;
        }
        break;
      }
      case 8: {
        const std::vector<std::string_view> items = listItems(value);
        if (items.size() != view.lastPolls.size()) return bad();
        for (std::size_t i = 0; i < items.size(); ++i) {
          ViewPoll& p = view.lastPolls[i];
          if (items[i] == kNoEntry) continue;
          double ms = 0.0;
          if (p.outcome != PollOutcome::Answered || !parseReply(items[i], ms)) return bad();
          p.replyMs = ms;
        }
        break;
      }
      case 9:
        if (!parseNumber(value, std::numeric_limits<std::int64_t>::max(), view.sent)) return bad();
        break;
      case 10:
        if (!parseNumber(value, view.sent, view.answered)) return bad();
        break;
      case 11:
        // answered was already held to sent, so this difference cannot wrap.
        if (!parseNumber(value, view.sent - view.answered, view.late)) return bad();
        break;
      case 12:
        // Bounded by sent alone, because a poll that was answered can also count as garbled.
        if (!parseNumber(value, view.sent, view.garbled)) return bad();
        break;
      case 13:
        if (!parseNumber(value, std::numeric_limits<std::int32_t>::max(), n)) return bad();
        view.silentPolls = static_cast<std::int32_t>(n);
        break;
      case 14:
        if (value != "up" && value != "down") return bad();
        view.linkUp = value == "up";
        if (view.linkUp != linkUp(view.silentPolls))
          return fail("link disagrees with silent_polls");
        break;
      case 15:
        if (!parseOptionalTime(value, view.replyAgeMs)) return bad();
        break;
      case 16:
        if (!parseControllers(value, view.controllers)) return bad();
        break;
      case 17:
        if (!parseStatusWord(value, view.statusWord)) return bad();
        break;
      case 18:
        if (!parseOptionalTime(value, view.tickMonoMs)) return bad();
        break;
      case 19:
        if (!parseTime(value, view.nowMonoMs)) return bad();
        // Both times are known only here, since the tick's line comes before this one.
        if (view.tickMonoMs && *view.tickMonoMs > view.nowMonoMs)
          return fail("the last poll tick is after now");
        break;
    }
  }
  if (at != text.size()) return fail("more after now_mono_ms");
  // last_polls is read before sent, so the two can be compared only afterwards.
  if (view.lastPolls.size() > view.sent) return fail("more last polls than polls sent");
  // The view is handed over only after the last check, so a refused text never yields a partly
  // filled one.
  result.view = std::move(view);
  return result;
}

}  // namespace brovik
