/*
 * Reads port names in two steps, first the form and then the range.
 */
#include "com_name.h"

#include <regex>

#include "link/state/link_state.h"
#include "port/map/port_map.h"

namespace brovik::line {

std::optional<int> parseComNumber(const std::string& text) {
  // Six digits at most keep std::stoi within int; "com03" gives 3, which portArgument returns as
  // comName(3).
  static const std::regex pattern("[Cc][Oo][Mm]([0-9]{1,6})");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return std::nullopt;
  return std::stoi(match[1].str());
}

std::optional<std::string> portArgument(const std::string& text) {
  const std::optional<int> n = parseComNumber(text);
  if (!n || *n < kFirstComNumber || *n > kLastComNumber) return std::nullopt;
  return comName(*n);
}

}  // namespace brovik::line
