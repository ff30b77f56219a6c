#pragma once

// The received byte stream cut into what it is: poll frames, the program's escape blocks
// and probe texts, and runs of other bytes, however the reads cut it.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

// What a run of received bytes is.
enum class SegmentKind { Poll, EscapeBlock, ProbeText, Other };

struct Segment {
  SegmentKind kind;
  std::vector<std::uint8_t> bytes;
};

// The kind as the trace names it: "poll", "escape block", "probe text", "other".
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

}  // namespace brovik::sim
