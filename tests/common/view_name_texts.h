#pragma once

#include <string>

// What the window says on standard error about the name that it offers the view of the
// line on (name as "@brovik/line/188:0"), written out here once for the tests of the
// listener and of the service that drives it. Never taken from the program's texts, so
// that a wrong text in the program still fails.
namespace brovik::testing {

inline std::string viewNameTakenText(const std::string& name) {
  return "brovik: " + name +
         " is taken by another process: the view of the line is not offered until it is free "
         "(tried again every 3 s)\n";
}

inline std::string viewNameFreeText(const std::string& name) {
  return "brovik: " + name + " is free: the view of the line is offered now\n";
}

}  // namespace brovik::testing
