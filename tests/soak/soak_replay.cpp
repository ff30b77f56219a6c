// soak-replay: runs the window's poll cycle, on fakes, over the replies that a long run
// against the gateway simulator carried, and prints the link records the cycle writes.
// The soak driver compares them with the records of the real program's log: the poll
// cycle's own code decides, so a difference lies in what happened around it (a lost or
// late tick, a reply read in the wrong tick, a record that did not reach the file).
//
// Input on stdin: one line per poll after Start, in order: the bytes that the poll's read
// got, in hexadecimal (blanks between bytes allowed), an empty line for a poll that got
// nothing. Output: one line per record, the poll's number (from 1) and the event, e.g.
// "3 LinkLost".
//
// Exit status: 0 done, 1 bad input (the line is named), 2 bad usage.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fakes.h"
#include "link/cycle/monitor.h"

namespace {

using brovik::LogEvent;

constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "Usage: soak-replay < READS\n"
    "Runs the window's poll cycle after Start over recorded reads, one line per poll\n"
    "(the bytes in hexadecimal, an empty line for none), and prints each link record it\n"
    "writes as \"POLL EVENT\".\n"
    "Exit status: 0 done, 1 bad input, 2 bad usage.\n";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "10 02 04" or "100204"; nothing for a line that is not whole bytes in hexadecimal.
std::optional<std::vector<std::uint8_t>> parseBytes(std::string_view line) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (high >= 0) return std::nullopt;  // a blank inside a byte
      continue;
    }
    const int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "soak-replay 1.0\n";
    return kExitOk;
  }
  if (argc != 1) {
    std::cerr << "soak-replay: takes no arguments\n" << kUsage;
    return kExitUsage;
  }

  brovik::LinkState state;
  brovik::testing::FakePort port;
  brovik::testing::FakeBoxes boxes{state};
  brovik::testing::FakeView view;
  brovik::testing::FakeClock clock;
  brovik::testing::RecordingLog log;
  brovik::PortOperations ops{state, port, boxes, view};
  brovik::LinkMonitor monitor{state, ops, view, log, clock};

  std::vector<std::uint8_t> next;
  port.gateway = [&next](std::vector<std::uint8_t>& out) {
    out = next;
    return brovik::PortError{};
  };

  monitor.StartClick();
  const std::size_t afterStart = log.records.size();
  std::string line;
  for (int poll = 1; std::getline(std::cin, line); ++poll) {
    const auto bytes = parseBytes(line);
    if (!bytes) {
      std::cerr << "soak-replay: line " << poll << " is not bytes in hexadecimal: \"" << line
                << "\"\n";
      return kExitBadInput;
    }
    next = *bytes;
    const std::size_t before = log.records.size();
    monitor.Timer2Timer();
    for (std::size_t r = before; r < log.records.size(); ++r)
      std::cout << poll << ' ' << eventName(log.records[r].event) << '\n';
  }
  // The fakes never fail, so no box may have opened; one would have forced the counters.
  if (!boxes.shown.empty() || afterStart != 1) {
    std::cerr << "soak-replay: the poll cycle on fakes showed a box or logged no Start\n";
    return kExitBadInput;
  }
  std::cout.flush();
  return std::cout ? kExitOk : kExitBadInput;
}
