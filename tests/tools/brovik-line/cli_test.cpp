// The command line: each command's options and wrong command lines, and the help.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "check_run.h"
#include "cli.h"
#include "commands.h"
#include "link/state/frames.h"
#include "log/event_log.h"

namespace brovik::line {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives a typed view into the parsed variant, or null when the command line came out as another
// kind of command. The pointer refers into the Command it was given, so that object has to outlive
// it: a result that is used over several statements is kept in a named constant first, while a
// temporary serves only within the one expression that makes it.
template <class T>
const T* as(const Command& c) {
  return std::get_if<T>(&c);
}

TEST(CommandLine, CheckOptions) {
  const Command plain = parseCommandLine({"check"});
  // ASSERT ends the test here if the result is not a check, since the lines below dereference the
  // pointer and a null one would crash the whole test program.
  ASSERT_TRUE(as<CheckOptions>(plain));
  EXPECT_EQ(as<CheckOptions>(plain)->port, "COM2");
  EXPECT_EQ(as<CheckOptions>(plain)->polls, 10);
  EXPECT_EQ(as<CheckOptions>(plain)->timeoutSeconds, 30);
  EXPECT_EQ(as<CheckOptions>(plain)->rules.warning.text(), "100:");
  EXPECT_EQ(as<CheckOptions>(plain)->rules.critical.text(), "1:");
  // No list at all is a state of its own, apart from any list of controllers; an empty list given
  // with -e is refused as a wrong command line.
  EXPECT_FALSE(as<CheckOptions>(plain)->rules.expect);
  EXPECT_FALSE(as<CheckOptions>(plain)->json);
  EXPECT_FALSE(as<CheckOptions>(plain)->verbose);

  // The port may be typed in lower case and comes out as COM5. The value of --polls is joined by
  // an equals sign here and stands as the next argument in the case after this one; both forms
  // have to work.
  const Command full = parseCommandLine({"check", "com5", "--polls=3", "--json", "--quiet"});
  ASSERT_TRUE(as<CheckOptions>(full));
  EXPECT_EQ(as<CheckOptions>(full)->port, "COM5");
  EXPECT_EQ(as<CheckOptions>(full)->polls, 3);
  EXPECT_TRUE(as<CheckOptions>(full)->json);
  EXPECT_TRUE(as<CheckOptions>(full)->quiet);

  const Command device = parseCommandLine({"check", "--device", "/dev/ttyUSB0", "--polls", "1"});
  ASSERT_TRUE(as<CheckOptions>(device));
  EXPECT_EQ(as<CheckOptions>(device)->device, "/dev/ttyUSB0");
  EXPECT_EQ(as<CheckOptions>(device)->polls, 1);

  // The plugin options, short and long.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "-t", "12", "-w", "90:", "-c", "@0:10", "-e", "1-3,5",
                                 "--expect-critical", "-q", "-v"},
        {"check", "-t12", "-w90:", "-c@0:10", "-e1-3,5", "--expect-critical", "-q", "-vv"},
        {"check", "--timeout=12", "--warning", "90:", "--critical=@0:10", "--expect", "5,1-3",
         "--expect-critical", "--quiet", "--verbose"}}) {
    // The three spellings share one set of expectations, so the trace is what tells which of them
    // failed.
    SCOPED_TRACE(::testing::PrintToString(args));
    const Command command = parseCommandLine(args);
    const CheckOptions* o = as<CheckOptions>(command);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->timeoutSeconds, 12);
    EXPECT_EQ(o->rules.warning.text(), "90:");
    EXPECT_EQ(o->rules.critical.text(), "@0:10");
    // The range 1-3 is expanded and the numbers are put in order: "1-3,5" and "5,1-3" both end as
    // 1, 2, 3, 5.
    EXPECT_EQ(o->rules.expect, (std::vector<int>{1, 2, 3, 5}));
    EXPECT_TRUE(o->rules.expectCritical);
    EXPECT_TRUE(o->quiet);
    // The rows give -v, -vv and --verbose. The doubled letter is the flag repeated, not a flag
    // with the value "v", and it sets the same boolean.
    EXPECT_TRUE(o->verbose);
  }

  EXPECT_FALSE(as<CheckOptions>(device)->viewOnly);
  const Command viewOnly = parseCommandLine({"check", "--device=/dev/ttyUSB0", "--view-only"});
  ASSERT_TRUE(as<CheckOptions>(viewOnly));
  EXPECT_TRUE(as<CheckOptions>(viewOnly)->viewOnly);
  // The users whose windows count: names or uids, each once, sorted.
  for (const auto& [list, users] : {std::pair<std::string, std::vector<uid_t>>{"root", {0}},
                                    {"nobody,0,nobody", {0, 65534}},
                                    {"4711", {4711}}}) {
    SCOPED_TRACE(list);
    const Command command = parseCommandLine({"check", "--window-user", list});
    ASSERT_TRUE(as<CheckOptions>(command));
    // For "nobody,0,nobody" the name is looked up as 65534, the repeated name falls away and 0
    // sorts first, which gives 0, 65534. The row therefore relies on a system whose nobody has
    // that uid.
    EXPECT_EQ(as<CheckOptions>(command)->windowUsers, users);
  }
  EXPECT_TRUE(as<CheckOptions>(parseCommandLine({"check"}))->windowUsers.empty());

  // Started as check_dez, the program is the check alone.
  const Command plugin = parseCommandLine({"--device", "/dev/ttyUSB0", "-t", "9"}, "check_dez");
  ASSERT_TRUE(as<CheckOptions>(plugin));
  EXPECT_EQ(as<CheckOptions>(plugin)->timeoutSeconds, 9);
  // The short forms of help and version work without the word check before them, so under this
  // program name the first argument is already read as an option.
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"-h"}, "check_dez")));
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"-V"}, "check_dez")));
}

TEST(CommandLine, WrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool check;  // an error of check, which exits as a plugin does
  };
  // Rows that share an option mark its limits from both sides: 0 and 3601 are both refused for -t,
  // as are 0 and 15 for -e. Others are wrong only in combination, such as a port together with
  // --device, or --expect-critical without the -e list that it goes with. A line that is empty or
  // names an unknown command belongs to no command, so its flag is false.
  const Case cases[] = {
      {{}, false},
      {{"frobnicate"}, false},
      {{"check", "COM9"}, true},
      {{"check", "COM0"}, true},
      {{"check", "ttyS0"}, true},
      {{"check", "COM1", "COM2"}, true},
      {{"check", "COM1", "--device", "/dev/ttyS0"}, true},
      {{"check", "--polls", "0"}, true},
      {{"check", "--polls", "many"}, true},
      {{"check", "--polls"}, true},
      {{"check", "--json=yes"}, true},
      {{"check", "--bogus"}, true},
      {{"check", "-t", "0"}, true},
      {{"check", "-t", "3601"}, true},
      {{"check", "-t", "1.5"}, true},
      {{"check", "-t"}, true},
      {{"check", "-w", "abc"}, true},
      {{"check", "-c", "20:10"}, true},
      {{"check", "-w", ""}, true},
      {{"check", "-e", "15"}, true},
      {{"check", "-e", "0"}, true},
      {{"check", "-e", "3-1"}, true},
      {{"check", "-e", ""}, true},
      {{"check", "-e", "1,,2"}, true},
      {{"check", "--expect-critical"}, true},
      {{"check", "-x"}, true},
      {{"check", "--window-user"}, true},
      {{"check", "--window-user", ""}, true},
      {{"check", "--window-user", "root,,nobody"}, true},
      {{"check", "--window-user", "root,"}, true},
      {{"check", "--window-user", "no-such-user-of-brovik"}, true},
      {{"check", "--window-user", "-1"}, true},
      // a device named as an option is one whose value went missing, or was smuggled in
      {{"check", "--device", "-t"}, true},
      {{"check", "--device=-t 1"}, true},
      {{"check", "--device=--polls=9"}, true},
      {{"check", "--view-only=yes"}, true},
      {{"ports", "extra"}, false},
      {{"ports", "--json=yes"}, false},
      {{"ports", "--config-dir="}, false},
      {{"ports", "--config-dir", "--json"}, false},
      {{"map", "COM3"}, false},
      {{"map", "serial", "/dev/ttyUSB0"}, false},
      // a number out of COM1..COM8 is as wrong as no number
      {{"map", "COM0", "/dev/ttyUSB0"}, false},
      {{"map", "COM9", "/dev/ttyUSB0"}, false},
      {{"map", "com12", "/dev/ttyUSB0"}, false},
      {{"map", "COM2x", "/dev/ttyUSB0"}, false},
      {{"unmap", "COM9"}, false},
      {{"unmap"}, false},
      {{"log", "-n"}, false},
      {{"log", "-n", "-1"}, false},
      {{"log", "file"}, false},
      {{"log", "-t", "5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Command command = parseCommandLine(c.args);
    const UsageError* e = as<UsageError>(command);
    // A row that parses as something else ends the test at once, so the rows after it are not
    // tried in that run.
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->message.empty());
    EXPECT_EQ(e->check, c.check);
  }
  // The parse fails at the value of --polls, after --json was given, so no CheckOptions comes back
  // to carry the choice of output. The error has to carry it itself.
  const Command jsonCommand = parseCommandLine({"check", "--json", "--polls", "x"});
  const UsageError* json = as<UsageError>(jsonCommand);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->json) << "the error comes as the JSON document too";
}

// Each command knows its own options only: -n is log's alone, and elsewhere it is told
// as given, not as the --lines it stands for in log.
TEST(CommandLine, UsageErrorsNameTheOptionAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A known short option is reported by its long name, so "-t" without a value speaks of
  // --timeout. "-q=1" is unknown as a whole, because the equals sign joins a value to long names
  // only, while "--quiet=1" is recognised and then refused for having a value.
  const Case cases[] = {
      {{"check", "-n", "5"}, "check: unknown option -n"},
      {{"ports", "-n", "5"}, "ports: unknown option -n"},
      {{"map", "-n", "5"}, "map: unknown option -n"},
      {{"check", "-t"}, "check: --timeout needs a value"},
      {{"check", "-q=1"}, "check: unknown option -q=1"},
      {{"check", "--quiet=1"}, "check: --quiet takes no value"},
      {{"log", "-n"}, "log: --lines needs a value"},
      {{"log", "--force"}, "log: unknown option --force"},
      {{"unmap", "--json", "COM1"}, "unmap: unknown option --json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Command command = parseCommandLine(c.args);
    const UsageError* e = as<UsageError>(command);
    ASSERT_TRUE(e);
    // The whole message is compared, so any change of wording in the parser has to be made in this
    // table as well.
    EXPECT_EQ(e->message, c.message);
  }
}

// An option that a command's parser takes is named in the help: by its long name, or for
// one that the help gives short (log's -n), by its short one. The manual page follows the
// help (brovik_line_help_vs_man).
TEST(CommandLine, EveryOptionOfTheParsersIsNamedInTheHelp) {
  // Both help texts are searched as one, so an option counts as named if either of them has it.
  const std::string help = usageText() + checkUsageText("brovik-line");
  // Looks for the name as a whole word on its right side: a hit followed by a dash or an
  // alphanumeric character is only the beginning of a longer option, and the search goes on one
  // character later. Looking for --expect, a hit inside --expect-critical is passed over because a
  // dash follows. A name that ends the text counts.
  const auto named = [&help](std::string_view name) {
    for (std::size_t at = help.find(name); at != std::string::npos; at = help.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if (end == help.size() || (help[end] != '-' && !std::isalnum(help[end]))) return true;
    }
    return false;
  };
  // The lists come from the parsers themselves, so an option added to one of them is checked here
  // without a change to this test.
  for (const auto& [command, options] :
       {std::pair{"check", checkOptions()}, std::pair{"ports", portsOptions()},
        std::pair{"map", mapOptions()}, std::pair{"log", logOptions()}}) {
    for (const Option& o : options) {
      // A positional argument is given by its place and has no option name to look for.
      if (o.positional()) continue;
      // The test for an empty short name has to come first: an empty string is found at every
      // position, so the first one before a space would pass as named and hide an option that the
      // help leaves out.
      EXPECT_TRUE(named(o.name) || (!o.shortName.empty() && named(o.shortName)))
          << command << " " << o.name;
    }
  }
}

TEST(CommandLine, OtherCommands) {
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"--help"})));
  // The flag tells the general help from that of check; a bare --help leaves it unset, and the
  // word check before it sets it.
  EXPECT_FALSE(as<HelpCommand>(parseCommandLine({"--help"}))->check);
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"check", "--help"}))->check);
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"check", "-h"}))->check);
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"--version"})));
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"check", "--version"})));
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"check", "-V"})));

  const Command ports = parseCommandLine({"ports", "--sysfs-root", "/tmp/s", "--dev-root=/tmp/d"});
  ASSERT_TRUE(as<PortsCommand>(ports));
  EXPECT_EQ(as<PortsCommand>(ports)->roots.sys, "/tmp/s");
  EXPECT_EQ(as<PortsCommand>(ports)->roots.dev, "/tmp/d");

  EXPECT_FALSE(as<PortsCommand>(ports)->json);
  // Unset means that the option was not given. An empty value cannot stand for that, as
  // "--config-dir=" is a usage error.
  EXPECT_FALSE(as<PortsCommand>(ports)->configDir);
  const Command portsJson = parseCommandLine({"ports", "--json", "--config-dir=/home/op/.config"});
  ASSERT_TRUE(as<PortsCommand>(portsJson));
  EXPECT_TRUE(as<PortsCommand>(portsJson)->json);
  EXPECT_EQ(as<PortsCommand>(portsJson)->configDir, fs::path("/home/op/.config"));

  // An option may follow the positional arguments, and the port is put in upper case here as it is
  // for check.
  const Command map = parseCommandLine({"map", "com3", "/dev/ttyUSB0", "--force"});
  ASSERT_TRUE(as<MapCommand>(map));
  EXPECT_EQ(as<MapCommand>(map)->request.port, "COM3");
  EXPECT_EQ(as<MapCommand>(map)->request.device, "/dev/ttyUSB0");
  EXPECT_TRUE(as<MapCommand>(map)->request.force);
  // The default root for devices, as --dev-root was not given.
  EXPECT_EQ(as<MapCommand>(map)->roots.dev, "/dev");

  const Command unmap = parseCommandLine({"unmap", "COM4"});
  ASSERT_TRUE(as<UnmapCommand>(unmap));
  EXPECT_EQ(as<UnmapCommand>(unmap)->port, "COM4");

  const Command log = parseCommandLine({"log", "-n", "5", "--follow", "--file", "/tmp/x.txt"});
  ASSERT_TRUE(as<LogOptions>(log));
  EXPECT_EQ(as<LogOptions>(log)->last, 5u);
  EXPECT_TRUE(as<LogOptions>(log)->follow);
  EXPECT_EQ(as<LogOptions>(log)->file, "/tmp/x.txt");
  // Its value beside it, as a short option's value may be everywhere ("-t5" of check).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"log", "-n7"}, std::vector<std::string>{"log", "--lines=7"}}) {
    const Command joined = parseCommandLine(args);
    // The loop has no trace, so the spelling is added to each message to tell "-n7" from
    // "--lines=7".
    ASSERT_TRUE(as<LogOptions>(joined)) << args[1];
    EXPECT_EQ(as<LogOptions>(joined)->last, 7u) << args[1];
  }
}

TEST(CommandLine, TheHelpTellsTheExitCodes) {
  // Only fragments are looked for, so the text around them may change freely while the facts that
  // they state must stay in the help.
  const std::string help = usageText();
  for (const char* text :
       {"check", "ports", "map", "unmap", "log", "--device", "--json", "--sysfs-root", "--dev-root",
        "--follow", "0 OK", "1 WARNING", "2 CRITICAL", "3 UNKNOWN", "every 560 ms", "default COM2",
        "check_dez", "--view-only", "ports [--json] [--config-dir DIR]"}) {
    EXPECT_THAT(help, HasSubstr(text));
  }
  const std::string check = checkUsageText("brovik-line");
  // One fragment runs across a line break and includes the indent of the next line, so wrapping
  // that paragraph anew fails the test even when its words stay the same.
  for (const char* text : {"Usage: brovik-line check [COMn | --device PATH]",
                           "-t, --timeout",
                           "default 30",
                           "-w, --warning",
                           "answered in time",
                           "replied to\n                         at all, in time or late",
                           "always-late gateway is WARNING",
                           "late=N",
                           "default 100:",
                           "-c, --critical",
                           "default 1:",
                           "@10:20",
                           "-e, --expect",
                           "--expect-critical",
                           "--view-only",
                           "-q, --quiet",
                           "-v, --verbose",
                           "-V, --version",
                           "-h, --help",
                           "OK (0)",
                           "WARNING (1)",
                           "CRITICAL (2)",
                           "UNKNOWN (3)",
                           "every 560 ms",
                           "Garbled replies",
                           "waited for"}) {
    EXPECT_THAT(check, HasSubstr(text));
  }
  // The usage line follows the program name it is given: brovik-line is followed by the word
  // check, while check_dez goes straight on to the port.
  EXPECT_THAT(checkUsageText("check_dez"), ::testing::StartsWith("Usage: check_dez [COMn"));
  // MatchesRegex has to match the whole string, not a part of it, so the closing .* is what allows
  // more text after the first two numbers of the version.
  EXPECT_THAT(versionText(), ::testing::MatchesRegex("brovik-line [0-9]+\\.[0-9]+.*"));
}

}  // namespace
}  // namespace brovik::line
