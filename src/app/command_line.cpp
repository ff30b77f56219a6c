/*
 * Sorts the arguments into a request for text, options left to Qt and unknown ones, then acts on
 * the result. answerCommandLine drops argv[0], has readCommandLine classify the rest without
 * changing argv, and either prints one text and returns an exit code or writes a note and returns
 * nothing. The help and the note go through _(), so main sets up the language before calling it.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "brovik/version.h"
#include "port/process/language.h"
#include "port/process/std_streams.h"

namespace brovik {
namespace {

constexpr std::string_view kProgram = "brovik";

// The options that Qt takes from the command line (its application classes and the xcb
// platform), named with one leading dash; Qt accepts two as well.
constexpr std::array<std::string_view, 15> kQtOptionsWithValue{"-platform",
                                                               "-platformpluginpath",
                                                               "-platformtheme",
                                                               "-plugin",
                                                               "-qwindowgeometry",
                                                               "-qwindowtitle",
                                                               "-qwindowicon",
                                                               "-geometry",
                                                               "-title",
                                                               "-icon",
                                                               "-session",
                                                               "-style",
                                                               "-stylesheet",
                                                               "-display",
                                                               "-name"};
// Here the value is part of the same argument, so these are compared as prefixes and the next
// argument is not skipped: "-style=fusion" is one argument, "-style fusion" two.
constexpr std::array<std::string_view, 4> kQtOptionsWithAttachedValue{
    "-style=", "-stylesheet=", "-session=", "-qmljsdebugger="};
constexpr std::array<std::string_view, 6> kQtFlags{"-reverse", "-widgetcount", "-testability",
                                                   "-nograb",  "-dograb",      "-sync"};

// Matches whole names, so "-styles" is not taken for "-style". N is deduced, which lets one helper
// serve lists of different lengths.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

CommandLine readCommandLine(const std::vector<std::string_view>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "--version") {
      line.action = arg == "--help" ? CommandLine::Action::Help : CommandLine::Action::Version;
      // Unknown arguments met earlier are dropped, since the list has a meaning for Run only: "foo
      // --help" gives Help with an empty list, and nothing after it is read.
      line.unknown.clear();
      return line;
    }
    // The dash is removed from a separate view, so an unknown argument is still reported as typed.
    // One dash goes at most: "--style" matches "-style", while "---style" becomes "--style" and
    // stays unknown.
    std::string_view qt = arg;
    if (qt.starts_with("--")) qt.remove_prefix(1);
    if (among(kQtOptionsWithValue, qt)) {
      // The skip does not look at the value: in "-title --help" the second word is the title and
      // the action stays Run. When the option comes last, i passes the end and the loop stops.
      ++i;  // its value, when there is one, belongs to Qt as well
      continue;
    }
    const bool attached =
        std::any_of(kQtOptionsWithAttachedValue.begin(), kQtOptionsWithAttachedValue.end(),
                    [qt](std::string_view prefix) { return qt.starts_with(prefix); });
    if (attached || among(kQtFlags, qt)) continue;
    line.unknown.emplace_back(arg);
  }
  return line;
}

std::string helpText() {
  return _(
      // TRANSLATORS: lines of at most 80 columns.
      "Usage: brovik [--help | --version]\n"
      "Checks the serial line from a COM port (COM1..COM8, 4800 baud, 8 data bits, even\n"
      "parity, 2 stop bits) to a DEZ gateway: while polling is on, it polls the gateway\n"
      "every 560 ms and shows the Remikont R-130 controllers that the gateway reports\n"
      "present. Everything is done in the window; events are appended to the log\n"
      "~/Бровик Р-130.txt (Windows-1251). COMn leads to /dev/ttyS(n-1) unless the port\n"
      "map ${XDG_CONFIG_HOME:-$HOME/.config}/brovik/ports/COMn points it elsewhere.\n"
      "\n"
      "  --help      print this text\n"
      "  --version   print the version\n"
      "\n"
      "The program takes no other arguments. Qt's own options (-platform NAME,\n"
      "-display DISPLAY, -style NAME, ...) go to Qt; anything else is noted on\n"
      "standard error and the window starts as usual.\n"
      "Only one copy runs at a time.\n"
      "Exit status: 0 the window was closed, 1 another copy is running, 2 the text\n"
      "of --help or --version could not be written.\n");
}

std::string versionText() {
  return std::string(kProgram) + " " + std::string(kVersion) + "\n";
}

std::string unknownArgumentsNote(const std::vector<std::string>& unknown) {
  if (unknown.empty()) return {};
  std::string quoted;
  // For foo and bar this builds "foo", "bar", handed to fill as one value. Quote marks inside an
  // argument are not escaped.
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    quoted += (i == 0 ? "\"" : ", \"") + unknown[i] + "\"";
  }
  // The program name and the newline stay outside the translated text, so no translation can lose
  // them.
  return std::string(kProgram) + ": " +
         fill(_("ignoring {1}: the program takes no arguments (see brovik --help)"), {quoted}) +
         "\n";
}

std::optional<int> answerCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const CommandLine line = readCommandLine(args);
  switch (line.action) {
    case CommandLine::Action::Help:
      std::fputs(helpText().c_str(), stdout);
      // Standard output may be buffered, so a failed write can show up only at the flush; the
      // result of fputs is not used and exitAfterOutput settles the code.
      return exitAfterOutput(0, kExitOutputLost);
    case CommandLine::Action::Version:
      std::fputs(versionText().c_str(), stdout);
      return exitAfterOutput(0, kExitOutputLost);
    case CommandLine::Action::Run:
      break;
  }
  // Without unknown arguments the note is an empty string and nothing is written. The empty result
  // tells main to go on.
  std::fputs(unknownArgumentsNote(line.unknown).c_str(), stderr);
  return std::nullopt;
}

}  // namespace brovik
