#include "cli.h"

#include <algorithm>
#include <map>
#include <optional>

#include "brovik/version.h"
#include "check_report.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "log/event_log.h"
#include "port/port_map.h"
#include "port/user_dirs.h"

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

// Reads args against the options of a command: the names that take a value and the
// flags. "-n" stands for "--lines".
Parsed parseArgs(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                 const std::vector<std::string>& flags) {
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
    if (arg == "-n") arg = "--lines";
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    if (const std::size_t eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (known(flags, arg)) {
      if (inlineValue) {
        p.error = arg + " takes no value";
      } else {
        p.values[arg] = "";
      }
    } else if (known(valued, arg)) {
      if (inlineValue) {
        p.values[arg] = *inlineValue;
      } else if (i + 1 < args.size()) {
        p.values[arg] = args[++i];
      } else {
        p.error = arg + " needs a value";
      }
    } else {
      p.error = "unknown option " + arg;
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

Command parseCheck(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {"--device", "--polls"}, {"--json", "--quiet"});
  if (p.help) return HelpCommand{};
  UsageError usage{"", true, p.has("--json")};
  if (!p.error.empty()) {
    usage.message = "check: " + p.error;
    return usage;
  }
  CheckOptions o;
  o.port = LinkState{}.portName;
  o.json = p.has("--json");
  o.quiet = p.has("--quiet");
  if (p.positional.size() > 1) {
    usage.message = "check: one port at most";
    return usage;
  }
  if (p.has("--device")) {
    if (!p.positional.empty()) {
      usage.message = "check: a port or --device, not both";
      return usage;
    }
    if (p.values.at("--device").empty()) {
      usage.message = "check: --device needs a path";
      return usage;
    }
    o.device = p.values.at("--device");
  } else if (!p.positional.empty()) {
    const std::optional<int> n = parseComNumber(p.positional[0]);
    if (!n || *n < kFirstComNumber || *n > kLastComNumber) {
      usage.message = "check: " + p.positional[0] + " is not a port; the ports are COM1 to COM8";
      return usage;
    }
    o.port = comName(*n);
  }
  if (p.has("--polls")) {
    const auto polls = parseCount(p.values.at("--polls"), 1, kMaxPolls);
    if (!polls) {
      usage.message = "check: --polls needs a number from 1 to " + std::to_string(kMaxPolls);
      return usage;
    }
    o.polls = static_cast<int>(*polls);
  }
  return o;
}

Command parsePorts(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {"--sysfs-root", "--dev-root"}, {});
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return UsageError{"ports: " + p.error};
  if (!p.positional.empty()) return UsageError{"ports: takes no arguments"};
  PortsCommand c;
  c.roots.sys = folderOption(p, "--sysfs-root", c.roots.sys);
  c.roots.dev = folderOption(p, "--dev-root", c.roots.dev);
  return c;
}

// "COMn" for COM1 to COM8 in any case, or nullopt: a number out of range is as wrong a
// command line as a text that is no port name at all.
std::optional<std::string> portArgument(const std::string& text) {
  const std::optional<int> n = parseComNumber(text);
  if (!n || *n < kFirstComNumber || *n > kLastComNumber) return std::nullopt;
  return comName(*n);
}

Command parseMap(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {"--sysfs-root", "--dev-root"}, {"--force"});
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return UsageError{"map: " + p.error};
  if (p.positional.size() != 2)
    return UsageError{"map: needs a port and a device: map COMn DEVICE"};
  const std::optional<std::string> port = portArgument(p.positional[0]);
  if (!port) return UsageError{"map: " + p.positional[0] + " is not a port name (COM1 to COM8)"};
  if (p.positional[1].empty()) return UsageError{"map: the device is empty"};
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
  if (p.positional.size() != 1) return UsageError{"unmap: needs one port: unmap COMn"};
  const std::optional<std::string> port = portArgument(p.positional[0]);
  if (!port) return UsageError{"unmap: " + p.positional[0] + " is not a port name (COM1 to COM8)"};
  return UnmapCommand{*port};
}

Command parseLog(const std::vector<std::string>& args) {
  const Parsed p = parseArgs(args, {"--lines", "--file"}, {"--follow"});
  if (p.help) return HelpCommand{};
  if (!p.error.empty()) return UsageError{"log: " + p.error};
  if (!p.positional.empty()) return UsageError{"log: takes no arguments"};
  LogOptions o;
  o.file = p.has("--file") ? fs::path(p.values.at("--file")) : defaultLogPath();
  o.follow = p.has("--follow");
  if (p.has("--lines")) {
    const auto n = parseCount(p.values.at("--lines"), 0, 100'000'000);
    if (!n) return UsageError{"log: -n needs a number of records"};
    o.last = static_cast<std::size_t>(*n);
  }
  return o;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError{"a command is needed: check, ports, map, unmap or log"};
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") return HelpCommand{};
  if (command == "--version") return VersionCommand{};
  if (command == "check") return parseCheck(rest);
  if (command == "ports") return parsePorts(rest);
  if (command == "map") return parseMap(rest);
  if (command == "unmap") return parseUnmap(rest);
  if (command == "log") return parseLog(rest);
  return UsageError{"unknown command " + command +
                    "; the commands are check, ports, map, unmap "
                    "and log"};
}

std::string versionText() {
  return "brovik-line " + std::string(kVersion);
}

std::string usageText() {
  const std::string period = std::to_string(kPollInterval.count());
  const std::string defaultPort = LinkState{}.portName;
  return "Usage: brovik-line COMMAND [OPTIONS]\n"
         "\n"
         "The serial line to the DEZ gateway from a shell, on the same port layer as the\n"
         "brovik window.\n"
         "\n"
         "brovik-line check [COMn | --device PATH] [--polls N] [--json] [--quiet]\n"
         "    Opens the port as the window does (exclusively, with its line settings and\n"
         "    time-outs; default " +
         defaultPort + "), polls the gateway N times (default 10) every " + period +
         " ms\n"
         "    and closes it. Prints one line per poll, a summary and a status line in the\n"
         "    form of a monitoring plugin. --device opens a device by its path, without the\n"
         "    port map. --json prints one JSON object per line instead. --quiet leaves\n"
         "    out the poll lines and the summary (the status line, or the JSON summary,\n"
         "    stays). Ctrl-C ends the check early with the summary so far.\n"
         "    Exit codes: 0 OK, every poll answered and the controllers unchanged;\n"
         "                1 WARNING, some polls unanswered or the controllers changed;\n"
         "                2 CRITICAL, no poll answered or the last two unanswered (link down);\n"
         "                3 UNKNOWN, the port could not be opened or configured (held by\n"
         "                  another program, missing, forbidden), or a wrong command line.\n"
         "\n"
         "brovik-line ports\n"
         "    Lists COM1 to COM8 (where each leads; whether it exists, is a tty, is a real\n"
         "    serial port and may be opened by this user) and the serial devices that no\n"
         "    port leads to, with their stable names. Never opens a device.\n"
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
         "    Prints the event log in UTF-8: all of it, or its last N records with -n (a run\n"
         "    separator line goes with the record after it; they are read from the end of\n"
         "    the file). --follow goes on printing new records until Ctrl-C, also through\n"
         "    a log that is rotated, removed or cut. --file reads another log than\n"
         "    ~/" +
         std::string(kLogFileName) +
         ".\n"
         "\n"
         "Options of every command: --help, --version.\n"
         "For tests, ports and map take --sysfs-root DIR and --dev-root DIR, which stand for\n"
         "/sys and /dev.\n"
         "Exit codes of ports, map, unmap and log: 0 done, 1 refused or failed, 2 wrong\n"
         "command line. Output that cannot be written is a \"write error\": exit code 1\n"
         "(3 for check).\n"
         "The port map is $XDG_CONFIG_HOME/brovik/ports (by default ~/.config/brovik/ports).\n";
}

}  // namespace brovik::line
