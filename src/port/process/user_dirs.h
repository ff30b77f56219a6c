#pragma once

#include <filesystem>

namespace brovik {

// The user's home folder: $HOME when set and not empty, otherwise the home of the
// user's password entry; empty when neither is known.
std::filesystem::path homeDir();

// ${XDG_CONFIG_HOME:-$HOME/.config}; an empty or relative XDG_CONFIG_HOME counts as
// unset. Empty when no home is known.
std::filesystem::path userConfigDir();

}  // namespace brovik
