// The Windows-1251 conversions both ways.

#include "log/cp1251.h"

#include <gtest/gtest.h>

#include <string>

namespace brovik {
namespace {

TEST(Cp1251, EveryDefinedByteComesBackThroughUtf8) {
  for (int b = 1; b < 256; ++b) {
    if (b == 0x98) continue;  // the one byte without a character
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const std::string utf8 = fromWindows1251(byte);
    EXPECT_EQ(toWindows1251(utf8), byte) << utf8;
    // The lower half is ASCII and stays one byte. The bound is 2 and not an exact size because the
    // euro sign, byte 0x88, takes three bytes in UTF-8.
    if (b >= 0x80) {
      EXPECT_GE(utf8.size(), 2u) << "a multi-byte character in UTF-8";
    }
  }
}

TEST(Cp1251, KnownTextsBothWays) {
  struct Case {
    std::string cp1251;
    std::string utf8;
  };
  const Case cases[] = {
      {"5-3, 9:7:4, Brovik", "5-3, 9:7:4, Brovik"},
      {"\xD1\xCE\xCC \xEF\xEE\xF0\xF2 \xB9 2", "СОМ порт № 2"},
      {"\xC7\xE0\xE3\xF0\xF3\xE7\xEA\xE0", "Загрузка"},
      {"\xA8\xB8", "Ёё"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fromWindows1251(c.cp1251), c.utf8);
    EXPECT_EQ(toWindows1251(c.utf8), c.cp1251);
  }
}

TEST(Cp1251, WhatTheOtherSideCannotHoldIsMarked) {
  // The letter after the escape must not be a hex digit, or the compiler would read it as part of
  // \x98.
  EXPECT_EQ(fromWindows1251("a\x98z"), "a\uFFFDz") << "0x98 is undefined";
  EXPECT_EQ(toWindows1251("a€\u4E2Dz"), "a\x88?z") << "the euro sign exists, a Chinese one not";
  // Each stray byte gets a mark of its own, so two of them give two question marks.
  EXPECT_EQ(toWindows1251("a\xFF\xFEz"), "a??z") << "bytes that are no UTF-8";
  EXPECT_EQ(toWindows1251("ab\xD0"), "ab?") << "a sequence cut off at the end";
}

}  // namespace
}  // namespace brovik
