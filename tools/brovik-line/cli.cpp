/*
 * Turns the argument list into one Command value by its first word, and builds the version and
 * help texts. The chosen command's parser gets the words after its name, while help, version and
 * usage errors are answered here directly. The parsers share usageError and helpOrError, so that
 * their messages have one form and help is handled before anything else. Nothing is printed or run
 * here: the caller acts on the variant that comes back.
 */
#include "cli.h"

#include "brovik/version.h"
#include "commands.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "log/event_log.h"
#include "port/process/language.h"

// The command line's first word, and the help of the whole program; each command's parser
// and options are in a file of its own (commands.h).

namespace brovik::line {

// Prefixes the command's name, so "log" and "takes no arguments" become "log: takes no arguments".
// The check and json flags stay false.
UsageError usageError(std::string_view command, const std::string& message) {
  return UsageError{std::string(command) + ": " + message};
}

// Help is tested first, so a line with both a help request and a bad option gets the help. A
// parser has to call this before it uses its options, and goes on only when the result is empty.
std::optional<Command> helpOrError(const ParsedArgs& p, std::string_view command) {
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return usageError(command, p.error);
  return std::nullopt;
}

Command parseCommandLine(const std::vector<std::string>& args, std::string_view program) {
  // Under the plugin name there is no command word: the whole list belongs to check, and a first
  // word such as "ports" is not taken as a command. This comes before the test for an empty list
  // because the plugin may be run without arguments.
  if (program == kPluginName) return parseCheck(args);
  if (args.empty()) return UsageError{_("a command is needed: check, ports, map, unmap or log")};
  const std::string& command = args[0];
  // Safe to skip the first element, since an empty list has returned above.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // These match the first word alone, and words after it are ignored. A --help after a command's
  // name is in rest and goes to that command's parser.
  if (command == "--help" || command == "-h" || command == "help") return HelpCommand{};
  if (command == "--version") return VersionCommand{};
  if (command == "check") return parseCheck(rest);
  if (command == "ports") return parsePorts(rest);
  if (command == "map") return parseMap(rest);
  if (command == "unmap") return parseUnmap(rest);
  if (command == "log") return parseLog(rest);
  // The command names are spelled out here, in the message for an empty line and in usageText(),
  // so a new command needs all three changed besides its own branch.
  return UsageError{
      fill(_("unknown command {1}; the commands are check, ports, map, unmap and log"), {command})};
}

std::string versionText() {
  return "brovik-line " + std::string(kVersion);
}

std::string usageText() {
  const char* text =
      // TRANSLATORS: {1} is the default port (COM2), {2} the poll period in ms, {3} the name of
      // the plugin (check_dez), {4} the log's file name. Lines of at most 80 columns.
      _("Usage: brovik-line COMMAND [OPTIONS]\n"
        "\n"
        "The serial line to the DEZ gateway from a shell, on the same port layer as the\n"
        "brovik window.\n"
        "\n"
        "brovik-line check [COMn | --device PATH] [--polls N] [-t SECONDS] [-w RANGE]\n"
        "                  [-c RANGE] [-e LIST [--expect-critical]] [--window-user USERS]\n"
        "                  [--view-only] [--json] [-q] [-v]\n"
        "    Checks the line as a monitoring plugin: opens the port as the window does\n"
        "    (default {1}), polls the gateway N times every {2} ms, closes it and\n"
        "    reports: the status line first, then the polls. 'brovik-line check --help'\n"
        "    tells more; installed as {3} for monitoring engines.\n"
        "\n"
        "brovik-line ports [--json] [--config-dir DIR]\n"
        "    Lists COM1 to COM8 (where each leads; whether it exists, is a tty, is a real\n"
        "    serial port and may be opened by this user) and the serial devices that no\n"
        "    port leads to, with their stable names. Never opens a device. --json prints\n"
        "    one JSON document instead: the ports, and every serial device with the ports\n"
        "    that the map leads to it (for a monitoring agent's discovery). --config-dir\n"
        "    reads the port map in DIR/brovik/ports (an operator's ~/.config) instead of\n"
        "    this user's.\n"
        "\n"
        "brovik-line map COMn DEVICE [--force]\n"
        "    Points COMn at DEVICE in the port map. A /dev/ttyUSBn or /dev/ttyACMn is\n"
        "    mapped by its /dev/serial/by-id name. --force replaces an existing entry and\n"
        "    maps a DEVICE that is missing or no character device (an adapter not\n"
        "    plugged in yet).\n"
        "\n"
        "brovik-line unmap COMn\n"
        "    Removes the map entry of COMn; COMn is /dev/ttyS<n-1> again.\n"
        "\n"
        "brovik-line log [-n N] [--follow] [--file PATH]\n"
        "    Prints the event log in UTF-8: all of it, or its last N records with -n\n"
        "    (a run separator line goes with the record after it; they are read from the\n"
        "    end of the file). --follow goes on printing new records until Ctrl-C, also\n"
        "    through a log that is rotated, removed or cut. --file reads another log\n"
        "    than ~/{4}.\n"
        "\n"
        "Options of every command: --help, --version.\n"
        "For tests, ports and map take --sysfs-root DIR and --dev-root DIR, which stand\n"
        "for /sys and /dev.\n"
        "Exit codes of check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (see check --help).\n"
        "Exit codes of ports, map, unmap and log: 0 done, 1 refused or failed, 2 wrong\n"
        "command line. Output that cannot be written is a \"write error\": exit code 1\n"
        "(3 for check).\n"
        "The port map is $XDG_CONFIG_HOME/brovik/ports (by default\n"
        "~/.config/brovik/ports).\n");
  // The list's order gives the placeholder numbers: the first value fills {1}, the fourth {4}.
  // These four follow their constants and the default LinkState, while the rest of the text, such
  // as the range COM1 to COM8, is fixed wording to be kept in step by hand.
  return fill(text, {LinkState{}.portName, std::to_string(kPollInterval.count()), kPluginName,
                     kLogFileName});
}

}  // namespace brovik::line
