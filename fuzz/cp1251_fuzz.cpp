// Fuzz target: the Windows-1251 conversions over any input: to Windows-1251 from UTF-8,
// valid or not, and back to UTF-8 from any bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "log/cp1251.h"

namespace {

constexpr unsigned char kAsciiEnd = 0x80;
constexpr char kMark = '?';
constexpr unsigned char kUndefined = 0x98;  // the one byte Windows-1251 leaves undefined
constexpr char32_t kReplacement = 0xFFFD;

// The code points of strictly valid UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF), or nothing for any other input.
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1FU;
      least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0FU;
      least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07U;
      least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t j = 1; j < length; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      if ((c & 0xC0U) != 0x80U) return std::nullopt;
      cp = cp << 6 | (c & 0x3FU);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

// The Windows-1251 byte of the Russian letters, or nothing for any other code point.
std::optional<unsigned char> russianLetter(char32_t cp) {
  constexpr char32_t kCapitalA = 0x0410;  // А, at 0xC0; the alphabet to я runs on
  constexpr char32_t kSmallYa = 0x044F;   // я, at 0xFF
  if (cp >= kCapitalA && cp <= kSmallYa) return static_cast<unsigned char>(0xC0 + (cp - kCapitalA));
  if (cp == 0x0401) return 0xA8;  // Ё
  if (cp == 0x0451) return 0xB8;  // ё
  return std::nullopt;
}

// The ASCII bytes other than the mark, in order.
std::string plainAscii(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < kAsciiEnd && c != kMark) out.push_back(c);
  }
  return out;
}

// UTF-8 to Windows-1251.
void checkToWindows1251(std::string_view input) {
  const std::string out = brovik::toWindows1251(input);

  FUZZ_CHECK(out.size() <= input.size());
  FUZZ_CHECK(brovik::toWindows1251(input) == out);
  // ASCII goes through unchanged, and between bad bytes too: a bad byte becomes a mark
  // and never takes its plain neighbours with it.
  FUZZ_CHECK(plainAscii(out) == plainAscii(input));
  if (std::all_of(input.begin(), input.end(),
                  [](char c) { return static_cast<unsigned char>(c) < kAsciiEnd; })) {
    FUZZ_CHECK(out == input);
  }

  // Valid UTF-8: one byte per character; ASCII as it is, the Russian letters at their
  // places, and any other character a byte of the upper half or a mark.
  const auto codePoints = decodeUtf8(input);
  if (!codePoints) return;
  FUZZ_CHECK(out.size() == codePoints->size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char32_t cp = (*codePoints)[i];
    const auto byte = static_cast<unsigned char>(out[i]);
    if (cp < kAsciiEnd) {
      FUZZ_CHECK(byte == cp);
    } else if (const auto letter = russianLetter(cp)) {
      FUZZ_CHECK(byte == *letter);
    } else {
      FUZZ_CHECK(byte >= kAsciiEnd || out[i] == kMark);
    }
  }
  // Text that Windows-1251 holds whole comes back unchanged.
  if (std::count(out.begin(), out.end(), kMark) == std::count(input.begin(), input.end(), kMark)) {
    FUZZ_CHECK(brovik::fromWindows1251(out) == input);
  }
}

// Windows-1251 to UTF-8: every byte is one character, and converting back gives the
// bytes again, but for the undefined byte, which comes back as a mark.
void checkFromWindows1251(std::string_view input) {
  const std::string out = brovik::fromWindows1251(input);

  const auto codePoints = decodeUtf8(out);
  FUZZ_CHECK(codePoints.has_value());
  FUZZ_CHECK(codePoints->size() == input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    const char32_t cp = (*codePoints)[i];
    if (byte < kAsciiEnd) {
      FUZZ_CHECK(cp == byte);
    } else if (byte == kUndefined) {
      FUZZ_CHECK(cp == kReplacement);
    } else {
      FUZZ_CHECK(cp >= kAsciiEnd && cp != kReplacement);
      const auto letter = russianLetter(cp);
      FUZZ_CHECK(!letter || *letter == byte);
    }
  }

  std::string back(input);
  std::replace(back.begin(), back.end(), static_cast<char>(kUndefined), kMark);
  FUZZ_CHECK(brovik::toWindows1251(out) == back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkToWindows1251(input);
  checkFromWindows1251(input);
  return 0;
}
