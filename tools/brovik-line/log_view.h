#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik::line {

// The event log's bytes (Windows-1251, CR LF between records, none after the last) as
// UTF-8 lines for a terminal, however the bytes come in pieces.
class LogLines {
 public:
  // The lines that these bytes complete, without their line breaks.
  std::vector<std::string> feed(std::string_view bytes);
  // The unfinished last line, if there is one. The log has no line break after its last
  // record, so this is the last record once the file has stopped growing. The line break
  // that later bytes bring before the next record then makes no empty line.
  std::optional<std::string> flush();

 private:
  std::string pending_;
  bool flushed_ = false;
};

// One line of the log as UTF-8 that is safe in a terminal: control characters become '?'.
std::string terminalLine(std::string_view cp1251);

// The last n records of lines: each line is a record, except the run separator line,
// which goes with the record after it.
std::vector<std::string> lastRecords(const std::vector<std::string>& lines, std::size_t n);

struct LogOptions {
  std::filesystem::path file;
  std::optional<std::size_t> last;  // -n
  bool follow = false;
  std::chrono::milliseconds pollEvery{250};  // how often --follow looks at the file
};

// Prints the log, and with follow its new records until a stop signal. kExitDone, or
// kExitRefused when the log cannot be read.
int runLog(const LogOptions& options, std::FILE* out, std::FILE* err);

}  // namespace brovik::line
