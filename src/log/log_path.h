#pragma once

#include <filesystem>

namespace brovik {

// The event log in the home folder home: "Бровик Р-130.txt" there, or in / when no home
// is known (home empty).
std::filesystem::path logPathIn(const std::filesystem::path& home);

}  // namespace brovik
