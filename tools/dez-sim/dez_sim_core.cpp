/*
 * Reads the simulator's command line, sorts the bytes it receives, decides the answer to each poll
 * and times the pieces of a reply. parseOptions yields the Options that steer the rest: Responder
 * keeps a copy and turns a poll into an Answer, and planDelivery spreads reply bytes over time.
 * StreamClassifier does not depend on the options; it keeps undecided bytes from one feed to the
 * next, so one instance has to see the stream in order. The Responder's poll counter and generator
 * carry over too, so an answer can depend on the polls before it.
 */
#include "dez_sim_core.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "brovik/version.h"
#include "link/state/frames.h"
#include "link/state/line.h"
#include "link/state/link_state.h"
#include "port/process/language.h"

namespace brovik::sim {
namespace {

// The blocks the classifier knows, with what they are.
struct KnownBlock {
  SegmentKind kind;
  // A view, not a copy: the bytes have to outlive the table.
  std::span<const std::uint8_t> bytes;
};

// No block may be the beginning of another: settle sends a block on as soon as it is complete, so
// the longer of the two would never be recognised.
constexpr std::array<KnownBlock, 3> kKnownBlocks{{
    {SegmentKind::Poll, pollRequest},
    {SegmentKind::EscapeBlock, escapeBurst},
    {SegmentKind::ProbeText, probeText},
}};

// The whole text has to be a number: from_chars takes no leading space or sign, the check of end
// refuses trailing characters ("5x"), and a value too large for 64 bits comes back as an error in
// ec.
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
  // Written as a negated range so that NaN, which from_chars accepts as "nan", is refused too:
  // every comparison with it is false.
  if (!(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

// A new option needs an entry here, a row in kOptionNames and a case in parseOptions; without the
// row it is reported as unknown.
enum class Opt {
  Com,
  Device,
  Socket,
  Force,
  Present,
  Status,
  Silent,
  Drop,
  Delay,
  Garble,
  Outage,
  Split,
  Pace,
  Seed,
  Timestamps,
  Help,
  Version
};

struct OptionName {
  std::string_view name;
  Opt opt;
  // Decides whether parseOptions uses up the next argument, and whether "=value" is allowed.
  bool takesValue;
};

constexpr std::array<OptionName, 17> kOptionNames{{
    {"--com", Opt::Com, true},
    {"--device", Opt::Device, true},
    {"--socket", Opt::Socket, true},
    {"--force", Opt::Force, false},
    {"--present", Opt::Present, true},
    {"--status", Opt::Status, true},
    {"--silent", Opt::Silent, false},
    {"--drop", Opt::Drop, true},
    {"--delay", Opt::Delay, true},
    {"--garble", Opt::Garble, true},
    {"--outage", Opt::Outage, true},
    {"--split", Opt::Split, true},
    {"--pace", Opt::Pace, false},
    {"--seed", Opt::Seed, true},
    {"--timestamps", Opt::Timestamps, false},
    {"--help", Opt::Help, false},
    {"--version", Opt::Version, false},
}};

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  auto fail = [&result](std::string message) {
    result.action = ParseResult::Action::Fail;
    result.error = std::move(message);
    return result;
  };
  // The defaults in Options can't tell "--com 2" from no --com at all, so what was given is noted
  // apart for the checks after the loop.
  bool comGiven = false;
  bool presentGiven = false;
  bool statusGiven = false;

  // Goes from left to right and returns at the first error, --help or --version; arguments after
  // that are not looked at, so "--help --bogus" still gives Help.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::size_t eq = arg.find('=');
    // Without "=", eq is npos and substr gives the whole argument.
    const std::string_view name = arg.substr(0, eq);
    const auto known = std::find_if(kOptionNames.begin(), kOptionNames.end(),
                                    [name](const OptionName& n) { return n.name == name; });
    if (!arg.starts_with("--") || known == kOptionNames.end()) {
      return fail(fill(_("unknown option \"{1}\""), {arg}));
    }
    std::string value;
    if (eq != std::string_view::npos) {
      if (!known->takesValue) return fail(fill(_("{1} takes no value"), {name}));
      value = arg.substr(eq + 1);
    } else if (known->takesValue) {
      if (i + 1 >= args.size()) return fail(fill(_("{1} needs a value"), {name}));
      // The next argument is taken as it stands, even if it begins with "--", and the loop then
      // steps over it.
      value = args[++i];
    }
    const std::string bad = fill(_("bad value \"{1}\" for {2}"), {value, name});

    switch (known->opt) {
      case Opt::Help:
        result.action = ParseResult::Action::Help;
        return result;
      case Opt::Version:
        result.action = ParseResult::Action::Version;
        return result;
      case Opt::Com: {
        const auto n = parseUnsigned(value, kLastComNumber);
        if (!n || *n < kFirstComNumber) return fail(bad + " (1..8)");
        o.com = static_cast<int>(*n);
        comGiven = true;
        break;
      }
      case Opt::Device:
        if (value.empty()) return fail(bad);
        o.device = value;
        break;
      case Opt::Socket:
        if (value.empty()) return fail(bad);
        o.socket = value;
        break;
      case Opt::Force:
        o.force = true;
        break;
      case Opt::Present: {
        const auto status = parsePresent(value);
        if (!status) return fail(bad + _(" (controllers 1..14, e.g. 1,3,5 or 1-4,9)"));
        o.status = *status;
        presentGiven = true;
        break;
      }
      case Opt::Status: {
        const auto status = parseStatus(value);
        if (!status) return fail(bad + _(" (0x0000..0xFFFF or 0..65535)"));
        o.status = *status;
        statusGiven = true;
        break;
      }
      case Opt::Silent:
        o.silent = true;
        break;
      case Opt::Drop:
      case Opt::Garble: {
        const auto p = parseProbability(value);
        if (!p) return fail(bad + _(" (a probability, 0..1)"));
        (known->opt == Opt::Drop ? o.drop : o.garble) = *p;
        break;
      }
      case Opt::Delay:
      case Opt::Split: {
        const auto ms = parseUnsigned(value, kMaxMilliseconds);
        if (!ms) return fail(bad + _(" (milliseconds, 0..60000)"));
        if (known->opt == Opt::Delay)
          o.delay = std::chrono::milliseconds(*ms);
        else
          o.split = std::chrono::milliseconds(*ms);
        break;
      }
      case Opt::Outage: {
        const std::size_t colon = value.find(':');
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        const auto first = parseUnsigned(std::string_view(value).substr(0, colon), max);
        // Without a colon there is no second number; colon + 1 would wrap round to 0 and read the
        // first one again.
        const auto last = colon == std::string::npos
                              ? std::nullopt
                              : parseUnsigned(std::string_view(value).substr(colon + 1), max);
        // Polls count from 1, which leaves outageFirst == 0 free to mean no outage. "3:3" is a
        // valid outage of one poll.
        if (!first || !last || *first < 1 || *last < *first) {
          return fail(bad + _(" (A:B, polls numbered from 1, A <= B)"));
        }
        o.outageFirst = *first;
        o.outageLast = *last;
        break;
      }
      case Opt::Pace:
        o.pace = true;
        break;
      case Opt::Seed: {
        const auto seed = parseUnsigned(value, std::numeric_limits<std::uint32_t>::max());
        if (!seed) return fail(bad + " (0..4294967295)");
        o.seed = static_cast<std::uint32_t>(*seed);
        break;
      }
      case Opt::Timestamps:
        o.timestamps = true;
        break;
    }
  }

  // Both options write o.status, so without this check the later one would silently win. The
  // checks on combinations wait until the loop is over because the options may come in either
  // order.
  if (presentGiven && statusGiven) return fail(_("give either --present or --status, not both"));
  if (!o.device.empty() && (comGiven || o.force)) {
    return fail(_("--com and --force belong to the pseudo-terminal; --device takes neither"));
  }
  if (!o.socket.empty() && (comGiven || o.force || !o.device.empty())) {
    return fail(_("--socket takes neither --com, --force nor --device"));
  }
  return result;
}

// The ranges and defaults are written out by hand here, as are those in the messages of
// parseOptions, so a changed limit or default has to be changed in these texts as well.
std::string usageText() {
  return _(
      // TRANSLATORS: lines of at most 80 columns.
      "Usage: dez-sim [options]\n"
      "Stands in for the DEZ gateway at its end of the serial line: answers every poll\n"
      "frame with a reply frame carrying a status word, and traces every byte received\n"
      "and sent on stdout.\n"
      "\n"
      "Line:\n"
      "  --com N          serve COMN (1..8, default 2) through a new pseudo-terminal,\n"
      "                   mapped as ${XDG_CONFIG_HOME:-$HOME/.config}/brovik/ports/COMN\n"
      "  --force          replace a mapping of COMN that is already there\n"
      "  --device PATH    stand at the far end of a real port instead (4800 8E2 raw),\n"
      "                   held as the window holds its port, refused when held\n"
      "  --socket PATH    or at the far end of an emulated line: connect to the Unix\n"
      "                   socket PATH (QEMU's -chardev socket,server=on)\n"
      "Status word (default 0x0000):\n"
      "  --present LIST   controllers present, 1..14 (bits 0..13): 1,3,5 or 1-4,9\n"
      "  --status WORD    the word itself: 0x0005 or 5\n"
      "Faults:\n"
      "  --silent         answer no poll\n"
      "  --drop P         leave a poll unanswered with probability P (0..1)\n"
      "  --outage A:B     answer none of the polls A to B (numbered from 1)\n"
      "  --delay MS       wait MS milliseconds before answering\n"
      "  --split MS       send a reply in two pieces, MS milliseconds apart\n"
      "  --pace           send a reply byte by byte at line speed (2.5 ms a byte)\n"
      "  --garble P       corrupt one byte of a reply with probability P (0..1)\n"
      "  --seed N         seed for --drop and --garble (default: from the clock)\n"
      "Trace:\n"
      "  --timestamps     start every line with the monotonic clock (CLOCK_MONOTONIC)\n"
      "                   in seconds to the microsecond: for received bytes when the\n"
      "                   read that brought the last of them returned, for sent bytes\n"
      "                   when their write returned, for other lines when written\n"
      "  --help           print this text\n"
      "  --version        print the version\n"
      "\n"
      "Ctrl-C or SIGTERM ends it: the mapping goes and a summary is printed.\n"
      "Exit status: 0 ended normally, 1 could not serve the port (or --help or\n"
      "--version could not write its text), 2 bad options.\n");
}

std::string versionText() {
  return "dez-sim " + std::string(kVersion) + "\n";
}

// Works through the list item by item; a single number is a range with equal ends. "1-4,9" sets
// bits 0..3 and 8, which is 0x010F. Repeated or overlapping items do no harm, as the bits are
// ORed.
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
    if (!first || !last || *first < 1 || *last < *first) return std::nullopt;
    for (std::uint64_t n = *first; n <= *last; ++n)
      status |= static_cast<std::uint16_t>(1U << (n - 1));
    if (comma == std::string_view::npos) return status;
    // After a trailing comma the rest is empty, and the next round refuses it as a missing number.
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::uint16_t> parseStatus(std::string_view text) {
  std::optional<std::uint64_t> value;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // The prefix is cut off because from_chars does not accept it in base 16; "0x" alone leaves an
    // empty text, which is refused.
    value = parseUnsigned(text.substr(2), 0xFFFF, 16);
  } else {
    value = parseUnsigned(text, 0xFFFF);
  }
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// 0x0005 gives "1, 3". Bits above kDecodedStations are passed over, so a word that isn't zero can
// still give "none".
std::string controllerList(std::uint16_t status) {
  std::string list;
  for (int n = 1; n <= kDecodedStations; ++n) {
    if ((status >> (n - 1)) & 1U) list += (list.empty() ? "" : ", ") + std::to_string(n);
  }
  return list.empty() ? "none" : list;
}

std::string_view kindName(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::Poll:
      return "poll";
    case SegmentKind::EscapeBlock:
      return "escape block";
    case SegmentKind::ProbeText:
      return "probe text";
    case SegmentKind::Other:
      break;
  }
  return "other";
}

// Settles after each byte, so pending_ is afterwards either empty or the unfinished beginning of a
// known block, and the result does not depend on where a block was cut between reads.
std::vector<Segment> StreamClassifier::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Segment> out;
  for (const std::uint8_t b : bytes) {
    pending_.push_back(b);
    settle(out);
  }
  // Bytes already given up are reported now, not kept for the next call; a long run of other bytes
  // spread over several reads therefore comes out as several segments.
  emitOther(out);
  return out;
}

std::vector<Segment> StreamClassifier::flush() {
  std::vector<Segment> out;
  // Appended behind other_, since the held bytes arrived last.
  other_.insert(other_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  emitOther(out);
  return out;
}

// Gives up leading held bytes as other bytes until the rest is a known block (sent on)
// or the beginning of one (kept).
void StreamClassifier::settle(std::vector<Segment>& out) {
  while (!pending_.empty()) {
    bool beginning = false;
    for (const KnownBlock& block : kKnownBlocks) {
      // The size test has to come first: it keeps std::equal from reading past the end of a
      // shorter block.
      if (pending_.size() > block.bytes.size() ||
          !std::equal(pending_.begin(), pending_.end(), block.bytes.begin())) {
        continue;
      }
      if (pending_.size() < block.bytes.size()) {
        beginning = true;
        continue;
      }
      // The given-up bytes came before the block, so they go out first to keep the order of the
      // stream.
      emitOther(out);
      out.push_back({block.kind, std::move(pending_)});
      // A moved-from vector has no guaranteed content; clear makes it empty for the next byte.
      pending_.clear();
      return;
    }
    // Decided only after all blocks were compared, because a complete match further down the table
    // takes precedence over a mere beginning.
    if (beginning) return;
    // Gives up one byte only, as a block may start at the next one. Taking the escape block alone,
    // 2B 2B 2B 2B 00 00 gives up the first 2B, and the other five bytes make the block.
    other_.push_back(pending_.front());
    pending_.erase(pending_.begin());
  }
}

void StreamClassifier::emitOther(std::vector<Segment>& out) {
  if (other_.empty()) return;
  out.push_back({SegmentKind::Other, std::move(other_)});
  other_.clear();
}

Responder::Responder(const Options& options, std::uint32_t seed) : options_(options), rng_(seed) {}

// The certain cases draw nothing from the generator, so --drop 0 leaves the random numbers for
// --garble as they would be without it. A draw lies in [0, 1).
bool Responder::chance(double probability) {
  if (probability <= 0.0) return false;
  if (probability >= 1.0) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability;
}

Answer Responder::onPoll() {
  Answer answer;
  // Counted before any decision, so unanswered polls have numbers too and --outage counts every
  // poll received.
  answer.poll = ++polls_;
  if (options_.silent) {
    answer.skip = "silent";
    return answer;
  }
  // Both ends belong to the outage: 3:5 leaves polls 3, 4 and 5 unanswered. Returning here, before
  // chance, also means that these polls use up no random numbers.
  if (options_.outageFirst != 0 && answer.poll >= options_.outageFirst &&
      answer.poll <= options_.outageLast) {
    answer.skip = "outage";
    return answer;
  }
  if (chance(options_.drop)) {
    answer.skip = "dropped";
    return answer;
  }
  answer.reply = encodeReply(options_.status);
  if (chance(options_.garble)) {
    // The position is drawn before the mask; swapping the two would change what a given seed
    // produces.
    const auto at = std::uniform_int_distribution<std::size_t>(0, answer.reply.size() - 1)(rng_);
    // Starts at 1 because XOR with 0 would leave the byte as it was: with mask 0x01, 0x41 becomes
    // 0x40.
    const auto mask = std::uniform_int_distribution<unsigned>(1, 255)(rng_);
    answer.garbledAt = static_cast<int>(at);
    answer.garbledFrom = answer.reply[at];
    answer.reply[at] = static_cast<std::uint8_t>(answer.reply[at] ^ mask);
  }
  return answer;
}

// Each round takes the bytes from at to end, so the pieces joined together are the reply again.
// With both --pace and --split the bytes go singly, and the one at the middle waits for the split
// time instead of the byte time.
std::vector<Piece> planDelivery(const std::vector<std::uint8_t>& reply, const Options& options) {
  std::vector<Piece> pieces;
  // 0 stands for no split, also for a reply too short to cut. Any other value means options.split
  // is set, which the dereference below relies on.
  const std::size_t middle = options.split && reply.size() >= 2 ? reply.size() / 2 : 0;
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t end = options.pace ? at + 1 : reply.size();
    // Without --pace, end would be the whole reply; stopping at the middle makes the next round
    // start exactly there. A 5-byte reply goes as bytes 0..1 and 2..4.
    if (middle != 0 && at < middle) end = std::min(end, middle);
    Piece piece;
    // The start is tested first because middle is also 0 when there is no split, and the second
    // test would then read an empty optional.
    if (at == 0)
      piece.after = options.delay;
    else if (at == middle)
      piece.after = *options.split;
    else
      piece.after = kLineByteTime;
    piece.bytes.assign(reply.begin() + static_cast<std::ptrdiff_t>(at),
                       reply.begin() + static_cast<std::ptrdiff_t>(end));
    pieces.push_back(std::move(piece));
    at = end;
  }
  return pieces;
}

}  // namespace brovik::sim
