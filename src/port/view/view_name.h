#pragma once

#include <string>

namespace brovik {

// The name of the view of the line on a device: the abstract Unix socket
// "\0brovik/line/<major>:<minor>". Returned without its leading NUL.
std::string lineViewName(unsigned major, unsigned minor);

// "@brovik/line/188:0": the name as texts show it.
std::string lineViewNameText(unsigned major, unsigned minor);

}  // namespace brovik
