#pragma once

// The simulator's command line: the options of a run, read from the arguments by one
// table of options that also writes the option lines of --help; the status word given
// as a list of controllers or as a number, and told back as a list.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik::sim {

// The longest --delay and --split.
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

}  // namespace brovik::sim
