#include <pwd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "check_run.h"
#include "cli.h"
#include "com_name.h"
#include "commands.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "option_table.h"
#include "port/process/language.h"

namespace brovik::line {
namespace {

constexpr int kMaxPolls = 1'000'000;

// The options of check, in the order of its help. The texts' places: {1} the default port,
// {2} the default number of polls, {3} the poll period in ms, {4} the default time-out in
// s, {5} the time kept free at its end in ms, {6} and {7} the default warning and critical
// ranges.
constexpr Option kCheckOptions[] = {
    // TRANSLATORS: an option's text in check --help, lines of at most 55 columns; {1} is the
    // default port.
    {"COMn", "", "", N_("the port, through the user's port map (default {1})")},
    {"--device", "", "PATH",
     N_("a device by its path, without the port map: for a\n"
        "service user, /dev/serial/by-id/...")},
    // TRANSLATORS: an option's text in check --help, lines of at most 55 columns; {2} is the
    // default number of polls, {3} the poll period in ms.
    {"--polls", "", "N",
     N_("the polls to make (default {2}); the port is held\n"
        "N x {3} ms")},
    // TRANSLATORS: an option's text in check --help, lines of at most 55 columns; {4} is the
    // default time-out in s, {5} the time kept free at its end in ms.
    {"--timeout", "-t", "SECONDS",
     N_("end within SECONDS (default {4}): the first poll always\n"
        "starts, no later one in the last {5} ms; the verdict\n"
        "of the polls made, \"timed out after N s\"")},
    // TRANSLATORS: an option's text in check --help, lines of at most 55 columns; {6} is the
    // default warning range.
    {"--warning", "-w", "RANGE",
     N_("WARNING when the share of polls answered in time, in\n"
        "percent, is in RANGE's alert (default {6}, below 100)")},
    // TRANSLATORS: an option's text in check --help, lines of at most 55 columns; {7} is the
    // default critical range.
    {"--critical", "-c", "RANGE",
     N_("CRITICAL when the share of polls the gateway replied to\n"
        "at all, in time or late, is in RANGE's alert\n"
        "(default {7}, below 1: no reply at all)\n"
        "RANGE alerts outside: 10 (0 to 10), 10: (10 and up),\n"
        "~:10 (10 and down), 10:20; or inside: @10:20")},
    {"--expect", "-e", "LIST",
     N_("the controllers that should be present: 1,2,3,5,8 or\n"
        "1-4,9; one missing or extra is WARNING")},
    {"--expect-critical", "", "", N_("... CRITICAL instead")},
    {"--window-user", "", "USER[,USER...]",
     N_("a window's view counts only from a window that one of\n"
        "these users (names or uids) runs: the operator's\n"
        "account. Without it, members of the device's group\n"
        "are trusted on the line too")},
    {"--view-only", "", "",
     N_("judge the view of the brovik window that polls the\n"
        "port, never open the port: UNKNOWN when no window\n"
        "offers one")},
    {"--json", "", "", N_("one JSON document: the polls, the summary, any error")},
    {"--quiet", "-q", "", N_("the status line only")},
    {"--verbose", "-v", "",
     N_("each poll's line diagnostics: bytes read, CTS, flow\n"
        "control, output queue; the thresholds in force")},
    {"--verbose", "-vv"},
    {"--verbose", "-vvv"},
    {"--version", "-V", "", N_("the version")},
    {"--help", "-h", "", N_("this text")},
};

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

}  // namespace

std::span<const Option> checkOptions() {
  return kCheckOptions;
}

Command parseCheck(const std::vector<std::string>& args) {
  const ParsedArgs p = parseArgs(args, kCheckOptions);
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

std::string checkUsageText(std::string_view program) {
  const std::string name = program == kPluginName ? std::string(kPluginName) : "brovik-line check";
  const std::string pad(name.size(), ' ');
  const char* usage =
      // TRANSLATORS: {1} is the program's name (check_dez or brovik-line check) and {2} as many
      // spaces; {3} the poll period in ms. Lines of at most 80 columns.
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
        "\n");
  const std::string period = std::to_string(kPollInterval.count());
  const std::string polls = std::to_string(kDefaultPolls);
  const std::string timeout = std::to_string(kDefaultTimeoutSeconds);
  const std::string reserve = std::to_string(kTimeoutReserve.count());
  std::string text = fill(usage, {name, pad, period});
  text += _("Options:\n");
  text += optionLines(kCheckOptions, {LinkState{}.portName, polls, period, timeout, reserve,
                                      kDefaultWarningRange, kDefaultCriticalRange});
  text += "\n";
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
