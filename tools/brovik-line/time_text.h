#pragma once

// Times as a check's texts give them, in local time.

#include <chrono>
#include <string>

namespace brovik::line {

// "14:03:07.123", local time.
std::string clockText(std::chrono::system_clock::time_point when);

// "2024-05-01T14:03:07.123+03:00", local time.
std::string isoTime(std::chrono::system_clock::time_point when);

}  // namespace brovik::line
