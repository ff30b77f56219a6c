#pragma once

// A threshold range as monitoring plugins write them: "10" (0 to 10), "10:" (10 and
// above), "~:10" (10 and below), "10:20", and "@10:20" (inside rather than outside).
// A range alerts when the value lies outside it, or inside it with "@".

#include <optional>
#include <string>
#include <string_view>

namespace brovik::line {

class ThresholdRange {
 public:
  // nullopt for a text that is no range (a start above the end included).
  static std::optional<ThresholdRange> parse(std::string_view text);

  // True when value calls for the alert of this range.
  bool alerts(double value) const;

  // The range as it was given, for the perfdata's warn and crit fields.
  const std::string& text() const { return text_; }

 private:
  std::optional<double> start_;  // nullopt: no lower end (~)
  std::optional<double> end_;    // nullopt: no upper end
  bool inside_ = false;          // "@": alert inside the range
  std::string text_;
};

}  // namespace brovik::line
