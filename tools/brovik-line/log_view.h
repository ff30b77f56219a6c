#pragma once

// brovik-line log: the event log printed, and followed as it grows.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace brovik::line {

struct LogOptions {
  std::filesystem::path file;
  std::optional<std::size_t> last;  // -n
  bool follow = false;
  std::chrono::milliseconds pollEvery{250};  // how often --follow looks at the file
};

// Prints the log, and with follow its new records until a stop signal. kExitDone, or
// kExitRefused (said on err) when the log cannot be read or is no event log, or out
// cannot be written. Memory stays within a few blocks whatever the file holds. A file
// that --follow follows and that is renamed, removed or cut is read to its end and its
// last record printed before the log at the name is read anew. When out is a pipe whose
// reader has gone, the program ends by SIGPIPE, as every filter does, even while it
// waits for new records.
int runLog(const LogOptions& options, std::FILE* out, std::FILE* err);

}  // namespace brovik::line
