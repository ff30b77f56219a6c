/*
 * Formats bytes and status words as upper-case hexadecimal text.
 */
#include "link/state/frame_text.h"

#include <cstdio>

namespace brovik {

std::string hexText(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Three characters a byte, one more in all than needed, since the first byte gets no space
  // before it.
  text.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(b));
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

std::string statusWordText(std::uint16_t status) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status));
  return text;
}

}  // namespace brovik
