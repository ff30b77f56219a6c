/*
 * Turns the command line into a ParseResult and builds the help text, both from the one table
 * kOptions. For each argument parseOptions finds the row, obtains the value if the row wants one,
 * and calls the row's apply function, which parses it and stores it in a shared Reading. The first
 * bad option ends the parse; conflicts between options are checked after the loop, when all have
 * been read. The functions at the end translate between controller lists and the status word.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>

#include "brovik/version.h"
#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "port/process/language.h"

namespace brovik::sim {
namespace {

// Accepts the text only if all of it is a number. from_chars skips no blanks and takes no sign for
// an unsigned type, and it stops at the first foreign character: "12x" leaves end before the x and
// is refused. A number too large for 64 bits is reported in ec, a smaller one above max by the
// last test.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max,
                                           int base = 10) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<double> parseProbability(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Written as a negated range because from_chars also accepts "nan": every comparison with NaN is
  // false, so this form refuses it, where value < 0 || value > 1 would let it pass.
  if (!(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

std::optional<int> parseCom(std::string_view text) {
  const auto n = parseUnsigned(text, kLastComNumber);
  if (!n || *n < kFirstComNumber) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view text) {
  const auto ms = parseUnsigned(text, kMaxMilliseconds);
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

// "A:B", polls numbered from 1, A <= B.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseOutage(std::string_view text) {
  // Split at the first colon: "5:9" gives 5 and 9, and "3:3" is a single poll. In "5:6:7" the
  // second part is "6:7", which parseUnsigned refuses, as it does the empty part of "5:".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const auto first = parseUnsigned(text.substr(0, colon), max);
  const auto last = parseUnsigned(text.substr(colon + 1), max);
  if (!first || !last || *first < 1 || *last < *first) return std::nullopt;
  return std::pair{*first, *last};
}

std::optional<std::string> parsePath(const std::string& text) {
  // An empty path means "option not given" to parseOptions and serve, so "--device=" has to be
  // refused here or it would quietly serve a pseudo-terminal.
  if (text.empty()) return std::nullopt;
  return text;
}

// The options read so far, with what the checks across options need to know.
struct Reading {
  ParseResult result;
  // The values alone cannot show that an option was given: "--com 2" stores the default, yet must
  // still be refused beside --device.
  bool comGiven = false;
  bool presentGiven = false;
  bool statusGiven = false;
};

// What an option does with its value (empty for an option without one): nullptr when
// the value is good, else the note on good values that follows "bad value" ("" for none).
using Apply = const char* (*)(Reading&, const std::string& value);

// value, when there is one, stored in to; else the note on good values.
template <typename T, typename To>
const char* take(const std::optional<T>& value, To& to, const char* note) {
  // On a missing value the field keeps what it had. The cast below checks no range, so the parser
  // must have limited the value to what the field holds, as setSeed does with the 32-bit maximum.
  if (!value) return note;
  to = static_cast<To>(*value);
  return nullptr;
}

// The appliers the table shares: a flag that sets a field, a probability, milliseconds, a
// path, and an option that asks for something else than a run.
template <bool Options::*field>
const char* setFlag(Reading& reading, const std::string&) {
  reading.result.options.*field = true;
  return nullptr;
}

// The field is a template argument because Apply is a plain function pointer and could not carry
// it at run time; each field used in the table gets a function of its own.
template <double Options::*field>
const char* setProbability(Reading& reading, const std::string& value) {
  return take(parseProbability(value), reading.result.options.*field, _(" (a probability, 0..1)"));
}

template <auto field>
const char* setMilliseconds(Reading& reading, const std::string& value) {
  return take(parseMilliseconds(value), reading.result.options.*field,
              _(" (milliseconds, 0..60000)"));
}

template <std::string Options::*field>
const char* setPath(Reading& reading, const std::string& value) {
  // The note is "" and not nullptr, since nullptr would report a bad path as good.
  return take(parsePath(value), reading.result.options.*field, "");
}

// Moving the action away from Run makes parseOptions return right after this option. What follows
// it is not looked at: "--help --bogus" prints the help, while "--bogus --help" fails.
template <ParseResult::Action action>
const char* ask(Reading& reading, const std::string&) {
  reading.result.action = action;
  return nullptr;
}

const char* setCom(Reading& reading, const std::string& value) {
  reading.comGiven = true;
  return take(parseCom(value), reading.result.options.com, " (1..8)");
}

// Writes the same status field as setStatus. The two flags let parseOptions refuse the pair, where
// otherwise the later one would silently win.
const char* setPresent(Reading& reading, const std::string& value) {
  reading.presentGiven = true;
  return take(parsePresent(value), reading.result.options.status,
              _(" (controllers 1..14, e.g. 1,3,5 or 1-4,9)"));
}

const char* setStatus(Reading& reading, const std::string& value) {
  reading.statusGiven = true;
  return take(parseStatus(value), reading.result.options.status,
              _(" (0x0000..0xFFFF or 0..65535)"));
}

const char* setOutage(Reading& reading, const std::string& value) {
  const auto outage = parseOutage(value);
  if (!outage) return _(" (A:B, polls numbered from 1, A <= B)");
  // Both ends are stored together and only after the whole value has proved good.
  std::tie(reading.result.options.outageFirst, reading.result.options.outageLast) = *outage;
  return nullptr;
}

// Without this option the seed stays empty and serve makes one up. 0 is a seed like any other, not
// a sign for "none".
const char* setSeed(Reading& reading, const std::string& value) {
  return take(parseUnsigned(value, std::numeric_limits<std::uint32_t>::max()),
              reading.result.options.seed, " (0..4294967295)");
}

// The groups of the options in --help, in their order, each under its heading; --help and
// --version follow the last group without one.
enum class Group { Line, StatusWord, Faults, Trace, Other };

// Indexed by the value of Group, so the order here must follow the enum. N_ only marks the texts
// for the catalog; the translation is looked up in optionLines, once the language is set. The
// nullptr gives the last group no heading.
constexpr std::array<const char*, 5> kHeadings{N_("Line:"), N_("Status word (default 0x0000):"),
                                               N_("Faults:"), N_("Trace:"), nullptr};

// One row drives both the parser and the help. Whether value is nullptr decides not only the label
// in --help but also whether parseOptions takes a value for the option or refuses one.
struct OptionSpec {
  std::string_view name;  // "--com"
  const char* value;      // the value's name in --help ("N"); nullptr: the option takes none
  Group group;
  const char* help;  // marked for the catalog; a line of its own after each "\n"
  Apply apply;
};

// Every option, in the order of --help.
constexpr std::array kOptions{
    OptionSpec{"--com", "N", Group::Line,
               // TRANSLATORS: an option's help in dez-sim --help; lines of at most 61
               // columns (the option's name goes before the first, the others are indented).
               N_("serve COMN (1..8, default 2) through a new pseudo-terminal,\n"
                  "mapped as ${XDG_CONFIG_HOME:-$HOME/.config}/brovik/ports/COMN"),
               setCom},
    OptionSpec{"--force", nullptr, Group::Line,
               N_("replace a mapping of COMN that is already there"), setFlag<&Options::force>},
    OptionSpec{"--device", "PATH", Group::Line,
               N_("stand at the far end of a real port instead (4800 8E2 raw),\n"
                  "held as the window holds its port, refused when held"),
               setPath<&Options::device>},
    OptionSpec{"--socket", "PATH", Group::Line,
               N_("or at the far end of an emulated line: connect to the Unix\n"
                  "socket PATH (QEMU's -chardev socket,server=on)"),
               setPath<&Options::socket>},
    OptionSpec{"--present", "LIST", Group::StatusWord,
               N_("controllers present, 1..14 (bits 0..13): 1,3,5 or 1-4,9"), setPresent},
    OptionSpec{"--status", "WORD", Group::StatusWord, N_("the word itself: 0x0005 or 5"),
               setStatus},
    OptionSpec{"--silent", nullptr, Group::Faults, N_("answer no poll"), setFlag<&Options::silent>},
    OptionSpec{"--drop", "P", Group::Faults,
               N_("leave a poll unanswered with probability P (0..1)"),
               setProbability<&Options::drop>},
    OptionSpec{"--outage", "A:B", Group::Faults,
               N_("answer none of the polls A to B (numbered from 1)"), setOutage},
    OptionSpec{"--delay", "MS", Group::Faults, N_("wait MS milliseconds before answering"),
               setMilliseconds<&Options::delay>},
    OptionSpec{"--split", "MS", Group::Faults,
               N_("send a reply in two pieces, MS milliseconds apart"),
               setMilliseconds<&Options::split>},
    OptionSpec{"--pace", nullptr, Group::Faults,
               N_("send a reply byte by byte at line speed (2.5 ms a byte)"),
               setFlag<&Options::pace>},
    OptionSpec{"--garble", "P", Group::Faults,
               N_("corrupt one byte of a reply with probability P (0..1)"),
               setProbability<&Options::garble>},
    OptionSpec{"--seed", "N", Group::Faults,
               N_("seed for --drop and --garble (default: from the clock)"), setSeed},
    OptionSpec{"--timestamps", nullptr, Group::Trace,
               N_("start every line with the monotonic clock (CLOCK_MONOTONIC)\n"
                  "in seconds to the microsecond: for received bytes when the\n"
                  "read that brought the last of them returned, for sent bytes\n"
                  "when their write returned, for other lines when written"),
               setFlag<&Options::timestamps>},
    OptionSpec{"--help", nullptr, Group::Other, N_("print this text"),
               ask<ParseResult::Action::Help>},
    OptionSpec{"--version", nullptr, Group::Other, N_("print the version"),
               ask<ParseResult::Action::Version>},
};

// Where the help of an option begins in --help.
constexpr std::size_t kHelpColumn = 19;

// The option lines of --help, group by group.
std::string optionLines() {
  std::string text;
  // Starts empty, so the first row differs from it and prints its heading. Rows of one group must
  // stand together in the table, or their heading would appear again.
  std::optional<Group> group;
  for (const OptionSpec& option : kOptions) {
    if (option.group != group) {
      group = option.group;
      if (const char* title = kHeadings[static_cast<std::size_t>(option.group)]) {
        text += std::string(_(title)) + "\n";
      }
    }
    // "  --com N" has 9 characters and gets 10 blanks, so its help starts after column 19. The
    // comparison below is strict, so that at least one blank parts a label from its help.
    std::string label = "  " + std::string(option.name);
    if (option.value) label += std::string(" ") + option.value;
    // A name too long for its column stands on a line of its own.
    label += label.size() < kHelpColumn ? std::string(kHelpColumn - label.size(), ' ')
                                        : "\n" + std::string(kHelpColumn, ' ');
    std::string_view help = _(option.help);
    text += label;
    // Each piece is copied with its newline and followed by the indent for the next line. What
    // remains after the last newline, or the whole text if there is none, is added after the loop.
    for (std::size_t end = help.find('\n'); end != std::string_view::npos; end = help.find('\n')) {
      text += std::string(help.substr(0, end + 1)) + std::string(kHelpColumn, ' ');
      help.remove_prefix(end + 1);
    }
    text += std::string(help) + "\n";
  }
  return text;
}

}  // namespace

// Reads options from left to right, as "--name=value" or "--name value". An option given twice is
// applied twice, so the later value stands.
ParseResult parseOptions(const std::vector<std::string>& args) {
  Reading reading;
  ParseResult& result = reading.result;
  // Options read before the failure stay in the result; the caller has to look at action before it
  // uses them.
  auto fail = [&result](std::string message) {
    result.action = ParseResult::Action::Fail;
    result.error = std::move(message);
    return result;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Only the first '=' separates, so "--device=/tmp/a=b" keeps "/tmp/a=b" as its path. Without
    // one, eq is npos and substr takes the whole argument as the name.
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const auto known = std::find_if(kOptions.begin(), kOptions.end(),
                                    [name](const OptionSpec& o) { return o.name == name; });
    // Names must match in full; a shortened "--dev" is unknown.
    if (!arg.starts_with("--") || known == kOptions.end()) {
      return fail(fill(_("unknown option \"{1}\""), {arg}));
    }
    std::string value;
    // The sign itself counts, not the text after it: "--force=" is refused although its value is
    // empty.
    if (eq != std::string_view::npos) {
      if (!known->value) return fail(fill(_("{1} takes no value"), {name}));
      value = arg.substr(eq + 1);
    } else if (known->value) {
      if (i + 1 >= args.size()) return fail(fill(_("{1} needs a value"), {name}));
      // The next argument is taken whatever it looks like, and ++i keeps the loop from reading it
      // as an option. "--com --force" therefore fails with "--force" as a bad value for --com.
      value = args[++i];
    }
    if (const char* note = known->apply(reading, value)) {
      return fail(fill(_("bad value \"{1}\" for {2}"), {value, name}) + note);
    }
    if (result.action != ParseResult::Action::Run) return result;  // --help or --version
  }

  const Options& o = result.options;
  // These checks wait until the loop is done, so the order of the options on the command line
  // makes no difference.
  if (reading.presentGiven && reading.statusGiven) {
    return fail(_("give either --present or --status, not both"));
  }
  if (!o.device.empty() && (reading.comGiven || o.force)) {
    return fail(_("--com and --force belong to the pseudo-terminal; --device takes neither"));
  }
  // Once this has passed, at most one of device and socket is set, which the choice of the line in
  // serve relies on.
  if (!o.socket.empty() && (reading.comGiven || o.force || !o.device.empty())) {
    return fail(_("--socket takes neither --com, --force nor --device"));
  }
  return result;
}

std::string usageText() {
  std::string text = _(
      // TRANSLATORS: lines of at most 80 columns; the option lines follow.
      "Usage: dez-sim [options]\n"
      "Stands in for the DEZ gateway at its end of the serial line: answers every poll\n"
      "frame with a reply frame carrying a status word, and traces every byte received\n"
      "and sent on stdout.\n"
      "\n");
  text += optionLines();
  text += _(
      // TRANSLATORS: lines of at most 80 columns; the end of dez-sim's --help.
      "\n"
      "Ctrl-C or SIGTERM ends it: the mapping goes and a summary is printed.\n"
      "Exit status: 0 ended normally, 1 could not serve the port (or --help or\n"
      "--version could not write its text), 2 bad options.\n");
  return text;
}

std::string versionText() {
  return "dez-sim " + std::string(kVersion) + "\n";
}

// Builds the word item by item, with controller n in bit n - 1. "1-4,9" sets bits 0 to 3 and then
// bit 8: 0x000F | 0x0100 = 0x010F. Overlapping items such as "1-3,2" do no harm, since bits are
// only ever set.
std::optional<std::uint16_t> parsePresent(std::string_view list) {
  if (list.empty()) return std::nullopt;
  std::uint16_t status = 0;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const std::size_t dash = item.find('-');
    const auto first = parseUnsigned(item.substr(0, dash), kDecodedStations);
    const auto last = dash == std::string_view::npos
                          ? first
                          : parseUnsigned(item.substr(dash + 1), kDecodedStations);
    // Also catches empty items: after "1," the rest of the list is empty, and parseUnsigned
    // refuses it. The lower bound of 1 keeps the shift below from getting a negative count.
    if (!first || !last || *first < 1 || *last < *first) return std::nullopt;
    for (std::uint64_t n = *first; n <= *last; ++n)
      status |= static_cast<std::uint16_t>(1U << (n - 1));
    if (comma == std::string_view::npos) return status;
    list.remove_prefix(comma + 1);
  }
}

// Decimal unless prefixed: "10" and "010" are both ten, and "FF" without 0x is refused. The prefix
// is cut off because from_chars does not accept it in base 16; "0x" alone leaves an empty text and
// fails.
std::optional<std::uint16_t> parseStatus(std::string_view text) {
  std::optional<std::uint64_t> value;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    value = parseUnsigned(text.substr(2), 0xFFFF, 16);
  } else {
    value = parseUnsigned(text, 0xFFFF);
  }
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The way back from parsePresent, but with ranges written out: 0x010F gives "1, 2, 3, 4, 9". Bits
// above the last decoded controller, which --status can set, are not listed, so a word with only
// those reads "none".
std::string controllerList(std::uint16_t status) {
  std::string list;
  for (int n = 1; n <= kDecodedStations; ++n) {
    if ((status >> (n - 1)) & 1U) list += (list.empty() ? "" : ", ") + std::to_string(n);
  }
  return list.empty() ? "none" : list;
}

}  // namespace brovik::sim
