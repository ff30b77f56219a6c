/*
 * Builds the name that listener and client must agree on, and its printable form with "@" in
 * front.
 */
#include "port/view/view_name.h"

namespace brovik {

std::string lineViewName(unsigned major, unsigned minor) {
  return "brovik/line/" + std::to_string(major) + ":" + std::to_string(minor);
}

std::string lineViewNameText(unsigned major, unsigned minor) {
  std::string text = "@";
  text += lineViewName(major, minor);
  return text;
}

}  // namespace brovik
