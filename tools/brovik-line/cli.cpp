#include "cli.h"

#include <pwd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "brovik/version.h"
#include "check_report.h"
#include "com_name.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "log/event_log.h"
#include "log/log_path.h"
#include "port/map/port_map.h"
#include "port/process/language.h"
#include "port/process/user_dirs.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxPolls = 1'000'000;

// The options and positional arguments of one command.
struct Parsed {
  std::map<std::string, std::string> values;  // option -> its value ("" for a flag)
  std::vector<std::string> positional;
  bool help = false;
  std::string error;

  bool has(const std::string& name) const { return values.contains(name); }
};

// Short options and the long ones they stand for.
using Aliases = std::map<std::string, std::string>;

// Reads args against the options of a command: the names that take a value and the
// flags, and their short forms ("-n" stands for "--lines" everywhere). A short option's
// value may follow it in the same argument ("-t5").
Parsed parseArgs(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                 const std::vector<std::string>& flags, const Aliases& aliases = {}) {
  Parsed p;
  const auto known = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size() && p.error.empty(); ++i) {
    std::string arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      p.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    if (const std::size_t eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (!arg.starts_with("--")) {
      if (arg.size() > 2 && !aliases.contains(arg) && aliases.contains(arg.substr(0, 2)) &&
          known(valued, aliases.at(arg.substr(0, 2)))) {
        inlineValue = arg.substr(2);
        arg = arg.substr(0, 2);
      }
      if (arg == "-n") arg = "--lines";
      if (const auto alias = aliases.find(arg); alias != aliases.end()) arg = alias->second;
    }
    if (known(flags, arg)) {
      if (inlineValue) {
        p.error = fill(_("{1} takes no value"), {arg});
      } else {
        p.values[arg] = "";
      }
    } else if (known(valued, arg)) {
      if (inlineValue) {
        p.values[arg] = *inlineValue;
      } else if (i + 1 < args.size()) {
        p.values[arg] = args[++i];
      } else {
        p.error = fill(_("{1} needs a value"), {arg});
      }
    } else {
      p.error = fill(_("unknown option {1}"), {arg});
    }
  }
  return p;
}

std::optional<long long> parseCount(const std::string& text, long long least, long long most) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const long long value = std::stoll(text);
  if (value < least || value > most) return std::nullopt;
  return value;
}

// The folder an option names, made absolute.
fs::path folderOption(const Parsed& p, const std::string& name, const fs::path& fallback) {
  if (!p.has(name)) return fallback;
  std::error_code ec;
  const fs::path path = fs::absolute(p.values.at(name), ec);
  return ec ? fs::path(p.values.at(name)) : path;
}

// "1,2,3,5,8" or "1-4,9": controllers 1 to 14, sorted, each once.
std::optional<std::vector<int>> parseControllers(std::string_view list) {
  std::vector<int> controllers;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string item(list.substr(0, comma));
    const std::size_t dash = item.find('-');
    const auto first = parseCount(item.substr(0, dash), 1, kDecodedStations);
    const auto last =
        dash == std::string::npos ? first : parseCount(item.substr(dash + 1), 1, kDecodedStations);
    if (!first || !last || *first > *last) return std::nullopt;
    for (long long c = *first; c <= *last; ++c) controllers.push_back(static_cast<int>(c));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::sort(controllers.begin(), controllers.end());
  controllers.erase(std::unique(controllers.begin(), controllers.end()), controllers.end());
  return controllers;
}

// "operator,1001": users by name or uid, each once. Nothing when the list is empty, has an
// empty item or names a user this system does not know (then named in unknown).
std::optional<std::vector<uid_t>> parseUsers(std::string_view list, std::string& unknown) {
  std::vector<uid_t> users;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string item(list.substr(0, comma));
    if (item.empty()) return std::nullopt;
    if (const passwd* pw = ::getpwnam(item.c_str())) {
      users.push_back(pw->pw_uid);
    } else if (const auto uid = parseCount(item, 0, std::numeric_limits<uid_t>::max() - 1)) {
      users.push_back(static_cast<uid_t>(*uid));
    } else {
      unknown = item;
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  return users;
}

Command parseCheck(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(
      args,
      {"--device", "--polls", "--timeout", "--warning", "--critical", "--expect", "--window-user"},
      {"--json", "--quiet", "--verbose", "--version", "--expect-critical", "--view-only"},
      {{"-t", "--timeout"},
       {"-w", "--warning"},
       {"-c", "--critical"},
       {"-e", "--expect"},
       {"-q", "--quiet"},
       {"-v", "--verbose"},
       {"-vv", "--verbose"},
       {"-vvv", "--verbose"},
       {"-V", "--version"}});
  if (p.help) return HelpCommand{true};
  if (p.has("--version")) return VersionCommand{true};
  UsageError usage{"", true, p.has("--json")};
  const auto wrong = [&](const std::string& message) {
    usage.message = "check: " + message;
    return usage;
  };
  if (!p.error.empty()) return wrong(p.error);
  CheckOptions o;
  o.port = LinkState{}.portName;
  o.json = p.has("--json");
  o.quiet = p.has("--quiet");
  o.verbose = p.has("--verbose");
  o.viewOnly = p.has("--view-only");
  if (p.positional.size() > 1) return wrong(_("one port at most"));
  if (p.has("--device")) {
    if (!p.positional.empty()) return wrong(_("a port or --device, not both"));
    if (p.values.at("--device").empty()) return wrong(_("--device needs a path"));
    // A value that starts as an option does is one that an argument lost its place to
    // (or that a monitoring agent's parameter smuggles in): no device is named so.
    if (p.values.at("--device").starts_with("-")) {
      return wrong(fill(_("--device needs a path, not {1}"), {p.values.at("--device")}));
    }
    o.device = p.values.at("--device");
  } else if (!p.positional.empty()) {
    const std::optional<std::string> port = portArgument(p.positional[0]);
    if (!port) {
      return wrong(fill(_("{1} is not a port; the ports are COM1 to COM8"), {p.positional[0]}));
    }
    o.port = *port;
  }
  if (p.has("--polls")) {
    const auto polls = parseCount(p.values.at("--polls"), 1, kMaxPolls);
    if (!polls) {
      return wrong(fill(_("--polls needs a number from 1 to {1}"), {std::to_string(kMaxPolls)}));
    }
    o.polls = static_cast<int>(*polls);
  }
  if (p.has("--timeout")) {
    const auto seconds = parseCount(p.values.at("--timeout"), 1, kMaxTimeoutSeconds);
    if (!seconds) {
      return wrong(fill(_("--timeout needs a number of seconds from 1 to {1}"),
                        {std::to_string(kMaxTimeoutSeconds)}));
    }
    o.timeoutSeconds = static_cast<int>(*seconds);
  }
  for (const auto& [name, range] :
       {std::pair{"--warning", &o.rules.warning}, std::pair{"--critical", &o.rules.critical}}) {
    if (!p.has(name)) continue;
    const std::optional<ThresholdRange> parsed = ThresholdRange::parse(p.values.at(name));
    if (!parsed) {
      return wrong(fill(_("{1} {2} is no range of the answered share in percent (10, 10:, "
                          "~:10, 10:20, @10:20)"),
                        {name, p.values.at(name)}));
    }
    *range = *parsed;
  }
  if (p.has("--expect")) {
    o.rules.expect = parseControllers(p.values.at("--expect"));
    if (!o.rules.expect) {
      return wrong(fill(_("--expect needs controllers from 1 to {1}: 1,2,3,5,8 or 1-4,9"),
                        {std::to_string(kDecodedStations)}));
    }
  }
  o.rules.expectCritical = p.has("--expect-critical");
  if (o.rules.expectCritical && !o.rules.expect) {
    return wrong(_("--expect-critical needs --expect"));
  }
  if (p.has("--window-user")) {
    std::string unknown;
    const std::optional<std::vector<uid_t>> users =
        parseUsers(p.values.at("--window-user"), unknown);
    if (!users) {
      return wrong(unknown.empty()
                       ? std::string(_("--window-user needs users: USER[,USER...]"))
                       : fill(_("--window-user: no user {1} on this system"), {unknown}));
    }
    o.windowUsers = *users;
  }
  return o;
}

Command parsePorts(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {"--sysfs-root", "--dev-root", "--config-dir"}, {"--json"});
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return UsageError{"ports: " + p.error};
  if (!p.positional.empty()) return UsageError{std::string("ports: ") + _("takes no arguments")};
  PortsCommand c;
  c.json = p.has("--json");
  if (p.has("--config-dir")) {
    const std::string& dir = p.values.at("--config-dir");
    if (dir.empty() || dir.starts_with("-"))
      return UsageError{std::string("ports: ") + _("--config-dir needs a folder")};
    c.configDir = folderOption(p, "--config-dir", {});
  }
  c.roots.sys = folderOption(p, "--sysfs-root", c.roots.sys);
  c.roots.dev = folderOption(p, "--dev-root", c.roots.dev);
  return c;
}

Command parseMap(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {"--sysfs-root", "--dev-root"}, {"--force"});
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return UsageError{"map: " + p.error};
  if (p.positional.size() != 2)
    return UsageError{std::string("map: ") + _("needs a port and a device: map COMn DEVICE")};
  const std::optional<std::string> port = portArgument(p.positional[0]);
  if (!port) {
    return UsageError{"map: " +
                      fill(_("{1} is not a port name (COM1 to COM8)"), {p.positional[0]})};
  }
  if (p.positional[1].empty()) return UsageError{std::string("map: ") + _("the device is empty")};
  MapCommand c;
  c.request = {*port, p.positional[1], p.has("--force")};
  c.roots.sys = folderOption(p, "--sysfs-root", c.roots.sys);
  c.roots.dev = folderOption(p, "--dev-root", c.roots.dev);
  return c;
}

Command parseUnmap(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {}, {});
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return UsageError{"unmap: " + p.error};
  if (p.positional.size() != 1) {
    return UsageError{std::string("unmap: ") + _("needs one port: unmap COMn")};
  }
  const std::optional<std::string> port = portArgument(p.positional[0]);
  if (!port) {
    return UsageError{"unmap: " +
                      fill(_("{1} is not a port name (COM1 to COM8)"), {p.positional[0]})};
  }
  return UnmapCommand{*port};
}

Command parseLog(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {"--lines", "--file"}, {"--follow"});
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return UsageError{"log: " + p.error};
  if (!p.positional.empty()) return UsageError{std::string("log: ") + _("takes no arguments")};
  LogOptions o;
  o.file = p.has("--file") ? fs::path(p.values.at("--file")) : logPathIn(homeDir());
  o.follow = p.has("--follow");
  if (p.has("--lines")) {
    const auto n = parseCount(p.values.at("--lines"), 0, 100'000'000);
    if (!n) return UsageError{std::string("log: ") + _("-n needs a number of records")};
    o.last = static_cast<std::size_t>(*n);
  }
  return o;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& args, std::string_view program) {
  if (program == kPluginName) return parseCheck(args);
  if (args.empty()) return UsageError{_("a command is needed: check, ports, map, unmap or log")};
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") return HelpCommand{};
  if (command == "--version") return VersionCommand{};
  if (command == "check") return parseCheck(rest);
  if (command == "ports") return parsePorts(rest);
  if (command == "map") return parseMap(rest);
  if (command == "unmap") return parseUnmap(rest);
  if (command == "log") return parseLog(rest);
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
  return fill(text, {LinkState{}.portName, std::to_string(kPollInterval.count()), kPluginName,
                     kLogFileName});
}

}  // namespace brovik::line

namespace brovik::line {

std::string checkUsageText(std::string_view program) {
  const std::string name = program == kPluginName ? std::string(kPluginName) : "brovik-line check";
  const std::string pad(name.size(), ' ');
  const char* usage =
      // TRANSLATORS: {1} is the program's name (check_dez or brovik-line check) and {2} as many
      // spaces; {3} the poll period in ms, {4} the default port, {5} the default number of
      // polls, {6} the default time-out in s, {7} the time kept free at its end in ms, {8} and
      // {9} the default warning and critical ranges. Lines of at most 80 columns.
      _("Usage: {1} [COMn | --device PATH] [--polls N] [-t SECONDS]\n"
        "       {2} [-w RANGE] [-c RANGE] [-e LIST [--expect-critical]]\n"
        "       {2} [--window-user USER[,USER...]]\n"
        "       {2} [--view-only] [--json] [-q] [-v] [-V] [-h]\n"
        "\n"
        "Checks the serial line to the DEZ gateway as a monitoring plugin. Opens the port\n"
        "as the brovik window does (exclusively, 4800 8E2, its time-outs and read rule),\n"
        "polls the gateway N times every {3} ms, closes the port and reports. The first\n"
        "line is the status line with perfdata; the polls and a summary follow as long\n"
        "output.\n"
        "\n"
        "Options:\n"
        "  COMn                   the port, through the user's port map (default {4})\n"
        "  --device PATH          a device by its path, without the port map: for a\n"
        "                         service user, /dev/serial/by-id/...\n"
        "  --polls N              the polls to make (default {5}); the port is held\n"
        "                         N x {3} ms\n"
        "  -t, --timeout SECONDS  end within SECONDS (default {6}): the first poll always\n"
        "                         starts, no later one in the last {7} ms; the verdict\n"
        "                         of the polls made, \"timed out after N s\"\n"
        "  -w, --warning RANGE    WARNING when the share of polls answered in time, in\n"
        "                         percent, is in RANGE's alert (default {8}, below 100)\n"
        "  -c, --critical RANGE   CRITICAL when the share of polls the gateway replied to\n"
        "                         at all, in time or late, is in RANGE's alert\n"
        "                         (default {9}, below 1: no reply at all)\n"
        "                         RANGE alerts outside: 10 (0 to 10), 10: (10 and up),\n"
        "                         ~:10 (10 and down), 10:20; or inside: @10:20\n"
        "  -e, --expect LIST      the controllers that should be present: 1,2,3,5,8 or\n"
        "                         1-4,9; one missing or extra is WARNING\n"
        "  --expect-critical      ... CRITICAL instead\n"
        "  --window-user USER[,USER...]\n"
        "                         a window's view counts only from a window that one of\n"
        "                         these users (names or uids) runs: the operator's\n"
        "                         account. Without it, members of the device's group\n"
        "                         are trusted on the line too\n"
        "  --view-only            judge the view of the brovik window that polls the\n"
        "                         port, never open the port: UNKNOWN when no window\n"
        "                         offers one\n"
        "  --json                 one JSON document: the polls, the summary, any error\n"
        "  -q, --quiet            the status line only\n"
        "  -v, --verbose          each poll's line diagnostics: bytes read, CTS, flow\n"
        "                         control, output queue; the thresholds in force\n"
        "  -V, --version          the version\n"
        "  -h, --help             this text\n"
        "\n");
  std::string text =
      fill(usage,
           {name, pad, std::to_string(kPollInterval.count()), LinkState{}.portName,
            std::to_string(kDefaultPolls), std::to_string(kDefaultTimeoutSeconds),
            std::to_string(kTimeoutReserve.count()), kDefaultWarningRange, kDefaultCriticalRange});
  // TRANSLATORS: {1} is the number of unanswered polls at which the window counts the link
  // down, {2} the number of controllers decoded.
  text +=
      fill(_("States (exit codes):\n"
             "  OK (0)        the polls answered by the thresholds, the controllers as\n"
             "                expected\n"
             "  WARNING (1)   polls unanswered or late (bytes without a reply frame among\n"
             "                them); the controllers changed, or one missing or extra\n"
             "  CRITICAL (2)  no reply at all; the link down at the end (the last {1}\n"
             "                polls unanswered, the window's rule); the device missing,\n"
             "                gone or disconnected during the check\n"
             "  UNKNOWN (3)   the port held by another program, forbidden, not a serial\n"
             "                port; the window's view not to be gone by, or none with\n"
             "                --view-only; a port map that cannot be read; a check ended\n"
             "                by a signal (unless CRITICAL already), or timed out before a\n"
             "                poll; a wrong command line\n"
             "A port held by another brovik-line check is waited for, within the time-out.\n"
             "A port that the brovik window polls is not opened: the window's view of the\n"
             "line is judged instead (its last 10 polls, by the same thresholds); an idle\n"
             "window, a stale or unverified view, or none given to this user is UNKNOWN.\n"
             "Only a verified window counts (the brovik program beside this one, or where\n"
             "its program is hidden, its name and the port's lock; run by a --window-user\n"
             "user when given): anything else on the view's name is named, and the port is\n"
             "polled here if it is free.\n"
             "Garbled replies (bytes without a reply frame, or status bits beyond controller\n"
             "{2}) are counted apart, in the text and the perfdata.\n"
             "A late reply, one that came after its poll's read had ended or was waiting\n"
             "before the request, is no answer: it is counted apart as late (late=N in the\n"
             "perfdata), with the time it came after its request and no reply time. The\n"
             "gateway is there but slow: an always-late gateway is WARNING by default. The\n"
             "controllers are those of the last reply decoded, in time or late. Before each\n"
             "request the input is emptied; the bytes thrown away are told by -v and --json.\n"),
           {std::to_string(kLinkLostSilence), std::to_string(kDecodedStations)});
  return text;
}

}  // namespace brovik::line
