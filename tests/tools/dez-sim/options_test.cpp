// The simulator's command line: every option in its forms, the bad ones refused naming
// the culprit, and the help that the table of options writes.

#include "options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brovik::sim {
namespace {

using namespace std::chrono_literals;

// Compares field by field, so a failure shows which option differs, and carries on after a
// mismatch so that one run reports them all. A field added to Options needs a line here too, or a
// wrong value in it passes unnoticed.
void expectSameOptions(const Options& want, const Options& got) {
  EXPECT_EQ(want.com, got.com);
  EXPECT_EQ(want.device, got.device);
  EXPECT_EQ(want.socket, got.socket);
  EXPECT_EQ(want.force, got.force);
  EXPECT_EQ(want.status, got.status);
  EXPECT_EQ(want.silent, got.silent);
  EXPECT_DOUBLE_EQ(want.drop, got.drop);
  EXPECT_DOUBLE_EQ(want.garble, got.garble);
  EXPECT_EQ(want.delay, got.delay);
  EXPECT_EQ(want.split, got.split);
  EXPECT_EQ(want.pace, got.pace);
  EXPECT_EQ(want.outageFirst, got.outageFirst);
  EXPECT_EQ(want.outageLast, got.outageLast);
  EXPECT_EQ(want.seed, got.seed);
  EXPECT_EQ(want.timestamps, got.timestamps);
}

TEST(DezSimOptions, AcceptsEveryOptionInBothForms) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // The change is applied to default Options, so each case also checks that the options it does
  // not name keep their defaults.
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  // Controller n is bit n-1 of the status: "1,3,5" sets bits 0, 2 and 4, 0x01 + 0x04 + 0x10 =
  // 0x0015, and "1-4,9" gives 0x000F + 0x0100 = 0x010F. Naming a controller twice, as in
  // "14,1-14", does no harm, and of two --status options the last one counts.
  const std::vector<Case> cases = {
      {{}, Options{}},
      {{"--com", "5", "--force"}, with([](Options& o) { o.com = 5, o.force = true; })},
      {{"--com=1"}, with([](Options& o) { o.com = 1; })},
      {{"--present", "1,3,5"}, with([](Options& o) { o.status = 0x0015; })},
      {{"--present=1-4,9"}, with([](Options& o) { o.status = 0x010F; })},
      {{"--present", "14,1-14"}, with([](Options& o) { o.status = 0x3FFF; })},
      {{"--status", "0x2210"}, with([](Options& o) { o.status = 0x2210; })},
      {{"--status=0X0a"}, with([](Options& o) { o.status = 0x000A; })},
      {{"--status", "65535"}, with([](Options& o) { o.status = 0xFFFF; })},
      {{"--status", "1", "--status", "2"}, with([](Options& o) { o.status = 2; })},
      {{"--drop", "0.25", "--garble", "1", "--seed", "4294967295"},
       with([](Options& o) { o.drop = 0.25, o.garble = 1.0, o.seed = 4294967295U; })},
      {{"--outage", "2:3"}, with([](Options& o) { o.outageFirst = 2, o.outageLast = 3; })},
      {{"--outage=5:5"}, with([](Options& o) { o.outageFirst = 5, o.outageLast = 5; })},
      {{"--delay", "250", "--split", "0", "--pace", "--silent"},
       with([](Options& o) { o.delay = 250ms, o.split = 0ms, o.pace = true, o.silent = true; })},
      {{"--device", "/dev/ttyUSB0", "--present", "2"},
       with([](Options& o) { o.device = "/dev/ttyUSB0", o.status = 2; })},
      {{"--socket=/tmp/line.sock", "--pace"},
       with([](Options& o) { o.socket = "/tmp/line.sock", o.pace = true; })},
      {{"--timestamps", "--com", "4"}, with([](Options& o) { o.timestamps = true, o.com = 4; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = parseOptions(c.args);
    // The options are compared only after a successful parse; a failure here ends the whole test
    // and prints the parser's own message.
    ASSERT_EQ(r.action, ParseResult::Action::Run) << r.error;
    expectSameOptions(c.want, r.options);
  }
}

TEST(DezSimOptions, RejectsBadOptionsNamingTheCulprit) {
  // Several values sit just past a limit: controller 15, status 0x10000, seed 4294967296 (2^32).
  // The pairs near the end are valid one by one and refused together. The culprit has to come
  // first in each row, because the check below looks for the first argument in the error.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"com"},
      {"--com"},
      {"--com", "0"},
      {"--com", "9"},
      {"--com", "2x"},
      {"--com", "+2"},
      {"--force=yes"},
      {"--present", "0"},
      {"--present", "15"},
      {"--present", "3-1"},
      {"--present", ""},
      {"--present", "1,,2"},
      {"--present", "1,"},
      {"--status", "0x10000"},
      {"--status", "-1"},
      {"--status", "0x"},
      {"--status", "12a"},
      {"--drop", "1.5"},
      {"--drop", "-0.1"},
      {"--drop", "nan"},
      {"--garble", "x"},
      {"--delay", "60001"},
      {"--split", "-5"},
      {"--outage", "0:3"},
      {"--outage", "3:2"},
      {"--outage", "3"},
      {"--outage", "2:"},
      {"--seed", "4294967296"},
      {"--present", "1", "--status", "1"},
      {"--device", "/dev/ttyUSB0", "--com", "3"},
      {"--device", "/dev/ttyUSB0", "--force"},
      {"--device", ""},
      {"--socket", "/tmp/line.sock", "--com", "3"},
      {"--socket", "/tmp/line.sock", "--force"},
      {"--socket", "/tmp/line.sock", "--device", "/dev/ttyUSB0"},
      {"--socket", ""},
      {"--timestamps=1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseResult r = parseOptions(args);
    EXPECT_EQ(r.action, ParseResult::Action::Fail);
    // Cuts "--force=yes" down to "--force". Without an equals sign find returns npos, and substr
    // then keeps the whole argument.
    const std::string name = args.front().substr(0, args.front().find('='));
    EXPECT_NE(r.error.find(name), std::string::npos) << r.error;
  }
}

TEST(DezSimOptions, HelpAndVersionWinOverTheRest) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Action want;
  };
  // A drop of 7 is out of range, yet it does not turn --help or --version into a failure. Of the
  // two, the one given first decides, and --version with a value is an error like any other.
  const std::vector<Case> cases = {
      {{"--help"}, ParseResult::Action::Help},
      {{"--com", "3", "--help", "--drop", "7"}, ParseResult::Action::Help},
      {{"--version"}, ParseResult::Action::Version},
      {{"--com", "3", "--version", "--drop", "7"}, ParseResult::Action::Version},
      {{"--version", "--help"}, ParseResult::Action::Version},
      {{"--version=1"}, ParseResult::Action::Fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parseOptions(c.args).action, c.want);
  }
}

// The option lines of the help: each option's text starts at one column, on its first line
// after the option's name and on the next ones indented to it, and no line is wider than
// a terminal.
TEST(DezSimOptions, TheHelpLinesUpEveryOptionsText) {
  // Counted from zero, so the text begins at the twentieth character of the line.
  constexpr std::size_t kColumn = 19;
  std::istringstream help(usageText());
  int options = 0;
  for (std::string line; std::getline(help, line);) {
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 80u);
    if (line.starts_with("  --")) {
      ++options;
      // Must stop the test on a short line, since the next two checks index the line at this
      // column.
      ASSERT_GT(line.size(), kColumn);
      EXPECT_EQ(line[kColumn - 1], ' ');
      EXPECT_NE(line[kColumn], ' ');
    } else if (line.starts_with("  ")) {
      // A continuation line has nothing but blanks before the column.
      EXPECT_EQ(line.find_first_not_of(' '), kColumn);
    }
  }
  // Keeps the loop from passing on a help without option lines. The number has to follow when an
  // option is added or removed.
  EXPECT_EQ(options, 17);
}

TEST(DezSimText, ControllerList) {
  // 0x0015 has bits 0, 2 and 4 set, and a controller's number is its bit plus one; 0x2000 is bit
  // 13, hence 14.
  EXPECT_EQ(controllerList(0x0015), "1, 3, 5");
  EXPECT_EQ(controllerList(0x2000), "14");
  EXPECT_EQ(controllerList(0xC000), "none");  // bits 14 and 15 are no controllers
}

}  // namespace
}  // namespace brovik::sim
