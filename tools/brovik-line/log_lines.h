#pragma once

// The event log's records as lines for a terminal: its bytes decoded, and the last records
// of a file found by reading it backwards.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik::line {

// The longest line the reader takes in, far beyond any record. A longer one means that
// the file is no event log; the reader stops there rather than gather it in memory.
inline constexpr std::size_t kLongestLogLine = 64 * 1024;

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
  // Begins anew on a log that was cut to nothing while its last record had been given
  // out: the window still puts its break before the next record then, which makes no
  // empty line.
  void restartAfterRecord() {
    *this = LogLines();
    flushed_ = true;
  }
  // A line longer than kLongestLogLine came. feed() gave the lines before it and takes no
  // more bytes from then on.
  bool overlong() const { return overlong_; }

 private:
  std::string pending_;
  bool flushed_ = false;
  bool overlong_ = false;
};

// One line of the log as UTF-8 that is safe in a terminal: control characters become '?'.
std::string terminalLine(std::string_view cp1251);

// The last n records of lines: each line is a record, except the run separator line,
// which goes with the record after it.
std::vector<std::string> lastRecords(const std::vector<std::string>& lines, std::size_t n);

// Reads up to size bytes of a file at offset into into; fewer at the file's end. False,
// with errno set, when the read fails.
using ReadAt = std::function<bool(std::uintmax_t offset, std::size_t size, std::string& into)>;

// How much the log reader reads at a time.
inline constexpr std::size_t kLogReadBlock = 64 * 1024;

struct LastRecordsStart {
  enum class Outcome {
    Found,
    ReadFailed,  // readAt failed; errno tells why
    Overlong,    // a line longer than kLongestLogLine: no event log
    Shrunk,      // the file grew shorter while it was read
  };
  Outcome outcome = Outcome::Found;
  std::uintmax_t offset = 0;  // Found: where the lines that lastRecords() keeps begin
};

// Where the last n records of a file of size bytes begin, the run separators before
// the first of them included as lastRecords() counts them. The file is read backwards
// from its end, block bytes at a time, so that the cost is that of the records asked
// for and does not grow with the file.
LastRecordsStart findLastRecords(const ReadAt& readAt, std::uintmax_t size, std::size_t n,
                                 std::size_t block = kLogReadBlock);

}  // namespace brovik::line
