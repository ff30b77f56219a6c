#pragma once

// Port names as the command line gives them: "COM3", "com3".

#include <optional>
#include <string>

namespace brovik::line {

// The number n of "COMn" (any case, any n), or nullopt for a text of another form.
std::optional<int> parseComNumber(const std::string& text);

// "COMn" for COM1 to COM8 in any case, or nullopt: a number out of range is as wrong a
// command line as a text that is no port name at all.
std::optional<std::string> portArgument(const std::string& text);

}  // namespace brovik::line
