/*
 * Parses a threshold range into two optional ends and an inside flag, and tests values against
 * them. An absent end means no limit on that side, so parse returns nullopt for an unreadable
 * number rather than leave its end open.
 */
#include "check_range.h"

#include <cmath>
#include <cstdlib>

namespace brovik::line {
namespace {

// A plain decimal number: an optional sign, digits, an optional fraction. No exponent,
// hexadecimal, infinity or NaN, which strtod would take.
std::optional<double> parseNumber(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  std::size_t digits = 0;
  bool point = false;
  for (; at < text.size(); ++at) {
    if (text[at] >= '0' && text[at] <= '9') {
      ++digits;
    } else if (text[at] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // A double keeps 15 decimal digits without loss; a longer number is refused rather than rounded.
  if (digits == 0 || digits > 15) return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::optional<ThresholdRange> ThresholdRange::parse(std::string_view text) {
  ThresholdRange range;
  range.text_ = std::string(text);
  if (text.starts_with('@')) {
    range.inside_ = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    range.start_ = 0.0;
    range.end_ = parseNumber(text);
    if (!range.end_) return std::nullopt;
  } else {
    const std::string_view start = text.substr(0, colon);
    const std::string_view end = text.substr(colon + 1);
    if (start == "~") {
      range.start_.reset();
    } else if (start.empty()) {
      // ":10" starts at 0, just as "10" does; only "~" takes the lower end away.
      range.start_ = 0.0;
    } else {
      range.start_ = parseNumber(start);
      if (!range.start_) return std::nullopt;
    }
    if (!end.empty()) {
      range.end_ = parseNumber(end);
      if (!range.end_) return std::nullopt;
    }
  }
  // "20:10" is refused, and so is "-5", which would run from 0 to -5; "10:10" stands.
  if (range.start_ && range.end_ && *range.start_ > *range.end_) return std::nullopt;
  return range;
}

bool ThresholdRange::alerts(double value) const {
  // Both ends belong to the range: for "10:20" the value 20 raises no alert and 21 does, while
  // "@10:20" alerts at 20 and not at 21.
  const bool within = (!start_ || value >= *start_) && (!end_ || value <= *end_);
  return inside_ ? within : !within;
}

}  // namespace brovik::line
