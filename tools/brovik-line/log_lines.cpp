#include "log_lines.h"

#include <algorithm>

#include "log/cp1251.h"
#include "log/event_log.h"

namespace brovik::line {
namespace {

// A line without the CR of its CR LF break.
std::string_view withoutCr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<std::string> LogLines::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  if (overlong_) return lines;
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kLongestLogLine) {
      overlong_ = true;
      break;
    }
    // The break after a line that flush() gave out already.
    const bool endsFlushed = flushed_ && start == 0;
    flushed_ = false;
    if (endsFlushed && line.empty()) continue;
    lines.push_back(terminalLine(line));
  }
  pending_.erase(0, start);
  // The rest, one line still unfinished, has no line break within the limit.
  if (overlong_ || withoutCr(pending_).size() > kLongestLogLine) {
    overlong_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
  }
  return lines;
}

std::optional<std::string> LogLines::flush() {
  std::string_view line(pending_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  std::string text = terminalLine(line);
  pending_.clear();
  flushed_ = true;
  return text;
}

std::string terminalLine(std::string_view cp1251) {
  std::string text = fromWindows1251(cp1251);
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) c = '?';
  }
  return text;
}

std::vector<std::string> lastRecords(const std::vector<std::string>& lines, std::size_t n) {
  std::size_t start = lines.size();
  std::size_t records = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i] == kRunSeparator) {
      if (records > 0) start = i;
      continue;
    }
    if (records == n) break;
    ++records;
    start = i;
  }
  return {lines.begin() + static_cast<std::ptrdiff_t>(start), lines.end()};
}

LastRecordsStart findLastRecords(const ReadAt& readAt, std::uintmax_t size, std::size_t n,
                                 std::size_t block) {
  LastRecordsStart result;
  result.offset = size;
  if (n == 0) return result;
  // tail holds the bytes from tailStart up to the end of the line being looked at.
  std::string tail;
  std::uintmax_t tailStart = size;
  std::string piece;
  std::size_t records = 0;
  bool lastLine = true;  // the line after the last break, which counts only with text
  while (true) {
    const std::size_t nl = tail.rfind('\n');
    if (nl == std::string::npos && tailStart > 0) {
      // A line before the records found that is longer than a separator is a record,
      // and one too many: it need not be read to its start.
      if (records == n && withoutCr(tail).size() > kRunSeparator.size()) return result;
      if (withoutCr(tail).size() > kLongestLogLine) {
        result.outcome = LastRecordsStart::Outcome::Overlong;
        return result;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(block, tailStart));
      if (!readAt(tailStart - want, want, piece)) {
        result.outcome = LastRecordsStart::Outcome::ReadFailed;
        return result;
      }
      if (piece.size() != want) {
        result.outcome = LastRecordsStart::Outcome::Shrunk;
        return result;
      }
      tail.insert(0, piece);
      tailStart -= want;
      continue;
    }
    const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(tail.data() + begin, tail.size() - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool counts = !(lastLine && line.empty());
    lastLine = false;
    if (counts) {
      if (line == kRunSeparator) {
        if (records > 0) result.offset = tailStart + begin;
      } else {
        if (records == n) return result;
        if (line.size() > kLongestLogLine) {
          result.outcome = LastRecordsStart::Outcome::Overlong;
          return result;
        }
        ++records;
        result.offset = tailStart + begin;
      }
    }
    if (nl == std::string::npos) return result;  // that was the file's first line
    tail.resize(nl);
  }
}

}  // namespace brovik::line
