// The message module's own logic: the places of a pattern filled, and the folder of
// the catalogs found beside the program or else the installed one.

#include "port/process/language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_home.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

TEST(Language, FillPutsEachArgumentAtItsPlace) {
  struct Case {
    const char* what;
    const char* pattern;
    const char* first;
    const char* second;
    const char* expected;
  };
  const Case cases[] = {
      {"in order", "{1} is held by {2}", "COM2", "minicom", "COM2 is held by minicom"},
      {"reordered, as a translation may", "{2}: {1}", "a", "b", "b: a"},
      {"a place used twice", "adduser {1} {2}, {1}", "u", "g", "adduser u g, u"},
      {"a place without an argument is left out", "[{1}{3}]", "x", "y", "[x]"},
      {"an argument that holds a place is not filled again", "{1}", "{2}", "no", "{2}"},
      {"{{ is a brace", "{{1} {1}", "x", "", "{1} x"},
      {"braces that are no place stay", "{} {0} {a} {1", "x", "", "{} {0} {a} {1"},
      {"no places", "plain", "x", "y", "plain"},
      {"UTF-8 around places", "ответов {1}/{2}", "3", "10", "ответов 3/10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill(c.pattern, {c.first, c.second}), c.expected) << c.what;
  }
}

TEST(Language, CatalogsBesideTheProgramOrInstalled) {
  const testing::TempHome home;
  const fs::path tree = home.root() / "build";
  fs::create_directories(tree / "bin");
  // No share/locale beside bin: the installed folder, which an unknown program gets too.
  const std::string installed = localeDirFor("");
  EXPECT_TRUE(fs::path(installed).is_absolute()) << installed;
  EXPECT_EQ(localeDirFor((tree / "bin/brovik-line").string()), installed);
  fs::create_directories(tree / "share/locale");
  EXPECT_EQ(localeDirFor((tree / "bin/brovik-line").string()), (tree / "share/locale").string());
}

TEST(Language, EnglishWithoutACatalog) {
  // The test program binds no catalog and takes no locale: the source's text.
  EXPECT_STREQ(_("no such device"), "no such device");
  EXPECT_STREQ(P_("{1} poll", "{1} polls", 1), "{1} poll");
  EXPECT_STREQ(P_("{1} poll", "{1} polls", 5), "{1} polls");
}

}  // namespace
}  // namespace brovik
