// One table of a command's options, read by the parser and by the help's option lines.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "option_table.h"
#include "port/process/language.h"

namespace brovik::line {
namespace {

// A command as small as shows each kind of row.
constexpr Option kOptions[] = {
    {"PORT", "", "", N_("the port")},
    {"--count", "-c", "N", N_("how many ({1} by default)")},
    {"--quiet", "-q", "", N_("say less\nand then less still")},
    {"--quiet", "-qq"},
    {"--a-long-option-name", "", "WITH-A-VALUE", N_("its text under it")},
    {"--hidden", "", "DIR"},
};

// Each case gives the arguments and what parseArgs() makes of them. Values are filed under the
// long name whichever form was used, so -c3 and --count=3 both give "--count" the value "3".
TEST(OptionTable, ArgumentsAreReadByTheTable) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;
    std::string error;
  };
  // A value may be joined to a short option that takes one, as in -c3, but flags are not bundled:
  // -qx is unknown, and -qq is accepted because it has a row of its own.
  const Case cases[] = {
      {"a value after its option", {"--count", "3"}, {{"--count", "3"}}, {}, ""},
      {"a value after =", {"--count=3"}, {{"--count", "3"}}, {}, ""},
      {"a short option's value beside it", {"-c3"}, {{"--count", "3"}}, {}, ""},
      {"a short option and its value apart", {"-c", "3"}, {{"--count", "3"}}, {}, ""},
      {"the later of two wins", {"-c", "3", "--count=4"}, {{"--count", "4"}}, {}, ""},
      {"a second short form", {"-qq"}, {{"--quiet", ""}}, {}, ""},
      {"a row without help text is still an option",
       {"--hidden", "d"},
       {{"--hidden", "d"}},
       {},
       ""},
      {"positional arguments among the options",
       {"COM1", "-q", "x"},
       {{"--quiet", ""}},
       {"COM1", "x"},
       ""},
      {"-- ends the options", {"--", "-q"}, {}, {"-q"}, ""},
      {"a lone dash is an argument", {"-"}, {}, {"-"}, ""},
      {"a positional row is no option", {"--PORT"}, {}, {}, "unknown option --PORT"},
      {"an unknown long option", {"--counts", "3"}, {}, {}, "unknown option --counts"},
      {"an unknown short option", {"-x"}, {}, {}, "unknown option -x"},
      {"a flag's short form joined to more", {"-qx"}, {}, {}, "unknown option -qx"},
      {"a flag given a value", {"--quiet=yes"}, {}, {}, "--quiet takes no value"},
      {"a value missing at the end", {"-c"}, {}, {}, "--count needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedArgs p = parseArgs(c.args, kOptions);
    EXPECT_EQ(p.error, c.error);
    // After an error the values and positional arguments are not compared; the empty ones in those
    // cases promise nothing.
    if (!c.error.empty()) continue;
    EXPECT_EQ(p.values, c.values);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_FALSE(p.help);
  }
  // Help is recognised although kOptions has no row for it, alone or after other options.
  EXPECT_TRUE(parseArgs({"-h"}, kOptions).help);
  EXPECT_TRUE(parseArgs({"--count", "1", "--help"}, kOptions).help);
}

// The texts start in column 25, counted from 0. The long option takes 35 characters with its
// value, so its text moves to the next line, and a line break within a text returns to the same
// column. The rows without text, -qq and --hidden, are left out, and {1} becomes the first of the
// values given, here 7.
TEST(OptionTable, TheHelpListsTheRowsWithTextInTheirColumn) {
  EXPECT_EQ(optionLines(kOptions, {"7"}),
            "  PORT                   the port\n"
            "  -c, --count N          how many (7 by default)\n"
            "  -q, --quiet            say less\n"
            "                         and then less still\n"
            "  --a-long-option-name WITH-A-VALUE\n"
            "                         its text under it\n");
}

}  // namespace
}  // namespace brovik::line
