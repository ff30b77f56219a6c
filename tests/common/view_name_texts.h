#pragma once

#include <string>

// The news that the listener gives about the name that it offers the view of the line on
// (name as "@brovik/line/188:0"), for the window to say; written out here once for the
// tests of the listener and of the service that drives it. Never taken from the program's texts, so
// that a wrong text in the program still fails.
namespace brovik::testing {

inline std::string viewNameTakenText(const std::string& name) {
  return name +
         " is taken by another process: the view of the line is not offered until it is free "
         "(tried again every 3 s)";
}

inline std::string viewNameFreeText(const std::string& name) {
  return name + " is free: the view of the line is offered now";
}

}  // namespace brovik::testing
