#pragma once

// The gateway simulator's logic, free of devices and clocks: the command line, the
// classification of the received byte stream, the answer to each poll and the timing
// of the reply's pieces on the line.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/state/frame_text.h"

namespace brovik::sim {

// What the program sends besides the poll request (taken from the frames, whose tests
// hold it to its bytes), as the simulator knows it: its own copies of the bytes, written
// out here and not taken from the program's constants, so that a program that sends the
// wrong bytes meets a simulator that does not recognise them. They are the independent
// check of the program's escape block and probe text.

// The modem escape block the program sends: "+++" and two NUL bytes.
inline constexpr std::array<std::uint8_t, 5> escapeBurst{0x2B, 0x2B, 0x2B, 0x00, 0x00};

// The probe text the program sends: " да пошел ты со своим DEZ .... " in Windows-1251
// and four NUL bytes.
inline constexpr std::array<std::uint8_t, 35> probeText{
    0x20, 0xE4, 0xE0, 0x20, 0xEF, 0xEE, 0xF8, 0xE5, 0xEB, 0x20, 0xF2, 0xFB,
    0x20, 0xF1, 0xEE, 0x20, 0xF1, 0xE2, 0xEE, 0xE8, 0xEC, 0x20, 0x44, 0x45,
    0x5A, 0x20, 0x2E, 0x2E, 0x2E, 0x2E, 0x20, 0x00, 0x00, 0x00, 0x00};

inline constexpr std::uint32_t kMaxMilliseconds = 60000;

struct Options {
  int com = 2;
  std::string device;  // empty: serve a pseudo-terminal mapped as COM<com>
  std::string socket;  // or the Unix socket of an emulated line (QEMU's -chardev socket)
  bool force = false;
  std::uint16_t status = 0;
  bool silent = false;
  double drop = 0.0;
  double garble = 0.0;
  std::chrono::milliseconds delay{0};
  std::optional<std::chrono::milliseconds> split;
  bool pace = false;
  std::uint64_t outageFirst = 0;  // 0: no outage
  std::uint64_t outageLast = 0;
  std::optional<std::uint32_t> seed;
  bool timestamps = false;  // lines start with the monotonic clock, in microseconds
};

struct ParseResult {
  enum class Action { Run, Help, Version, Fail };
  Action action = Action::Run;
  Options options;
  std::string error;  // set for Fail
};

// Reads the arguments after the program name. "--name value" and "--name=value" both
// work; a later option of the same name wins.
ParseResult parseOptions(const std::vector<std::string>& args);

// The text of --help.
std::string usageText();

// The text of --version: the name and the version of the build.
std::string versionText();

// "1,3,5" or "1-4,9": controller n (1..14) sets bit n-1. Empty for a bad list.
std::optional<std::uint16_t> parsePresent(std::string_view list);

// "0x0005" (hexadecimal) or "5" (decimal), 0..65535.
std::optional<std::uint16_t> parseStatus(std::string_view text);

// "Controllers 1, 3, 5" style list of the bits 0..13 set in a status word; "none".
std::string controllerList(std::uint16_t status);

// What a run of received bytes is.
enum class SegmentKind { Poll, EscapeBlock, ProbeText, Other };

struct Segment {
  SegmentKind kind;
  std::vector<std::uint8_t> bytes;
};

std::string_view kindName(SegmentKind kind);

// Cuts the received byte stream into poll frames, escape blocks, probe texts and runs
// of other bytes, however the stream is split into reads. Bytes that may still become
// one of the known blocks are held back until the next bytes decide, or until
// flush() gives them up as other bytes.
class StreamClassifier {
 public:
  // The segments completed by these bytes, in order.
  std::vector<Segment> feed(std::span<const std::uint8_t> bytes);
  // The held-back bytes as one run of other bytes (none when nothing is held).
  std::vector<Segment> flush();
  bool holding() const { return !pending_.empty(); }

 private:
  void settle(std::vector<Segment>& out);
  void emitOther(std::vector<Segment>& out);

  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> other_;
};

// What the gateway does about one poll.
struct Answer {
  std::uint64_t poll = 0;           // the poll's number, from 1
  std::string_view skip;            // why it goes unanswered ("silent", "outage", "dropped")
  std::vector<std::uint8_t> reply;  // the frame to send; empty when unanswered
  int garbledAt = -1;               // the corrupted byte's index, or -1
  std::uint8_t garbledFrom = 0;

  bool answered() const { return !reply.empty(); }
};

// Numbers the polls and decides each answer from the options, drawing from its own
// generator so that a seed repeats a run.
class Responder {
 public:
  Responder(const Options& options, std::uint32_t seed);
  Answer onPoll();

 private:
  bool chance(double probability);

  Options options_;
  std::mt19937 rng_;
  std::uint64_t polls_ = 0;
};

// A piece of a reply and how long after the previous piece (the first: after the poll)
// it goes on the line.
struct Piece {
  std::chrono::microseconds after{0};
  std::vector<std::uint8_t> bytes;
};

// The reply in pieces: whole by default, byte by byte with --pace, cut in the middle
// with --split; the first piece waits for --delay.
std::vector<Piece> planDelivery(const std::vector<std::uint8_t>& reply, const Options& options);

}  // namespace brovik::sim
