#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brovik {

// Bytes as people read them on the line: "10 02 04 10 03 29"; "" for none.
std::string hexText(std::span<const std::uint8_t> bytes);

// A status word as people read it: "0x002A".
std::string statusWordText(std::uint16_t status);

}  // namespace brovik
