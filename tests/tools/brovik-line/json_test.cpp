// The JSON writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json.h"

namespace brovik::line {
namespace {

TEST(Json, StringsComeOutAsAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\x01", R"("line\nnext\ttab\u0001")"},
      {"Бровик №", R"("\u0411\u0440\u043e\u0432\u0438\u043a \u2116")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // beyond the basic plane
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},      // no UTF-8
      {"\xC0\x80", R"("\ufffd")"},  // an overlong NUL
      {"\x7F", R"("\u007f")"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
  // 1.25 is exact in binary, so one decimal is a tie, and it goes to the even digit: 1.2, not 1.3.
  EXPECT_EQ(JsonObject().text("a", "x").integer("b", -3).number("c", 1.25, 1).null("d").str(),
            R"({"a":"x","b":-3,"c":1.2,"d":null})");
  EXPECT_EQ(jsonArray(std::vector<std::string>{"x", "y"}), R"(["x","y"])");
}

}  // namespace
}  // namespace brovik::line
