#include "log_view.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "log/cp1251.h"
#include "log/event_log.h"
#include "map_command.h"
#include "port/diagnostics.h"
#include "port/signal_pipe.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

void printLines(std::FILE* to, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The bytes of the file from offset on.
std::optional<std::string> readFrom(const fs::path& file, std::uintmax_t offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

// Waits up to wait for a stop signal; true when one came.
bool stopWithin(std::chrono::milliseconds wait) {
  pollfd p{stopSignalFd(), POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  return r > 0 && takeStopSignal() != 0;
}

}  // namespace

std::vector<std::string> LogLines::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The break after a line that flush() gave out already.
    const bool endsFlushed = flushed_ && start == 0;
    flushed_ = false;
    if (endsFlushed && line.empty()) continue;
    lines.push_back(terminalLine(line));
  }
  pending_.erase(0, start);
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

int runLog(const LogOptions& options, std::FILE* out, std::FILE* err) {
  const auto complain = [err](const std::string& text) { diagnose(text, err); };
  if (options.follow) {
    ignoreWriteSignals();
    if (!installStopSignals()) {
      complain("cannot catch the stop signals: " + errnoText(errno));
      return kExitRefused;
    }
  }

  struct stat st {};
  const bool exists = ::stat(options.file.c_str(), &st) == 0;
  if (!exists && !options.follow) {
    complain("no log at " + options.file.string() + " (nothing logged yet?)");
    return kExitRefused;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    complain(options.file.string() + " is a folder, not a log");
    return kExitRefused;
  }

  LogLines decoder;
  std::uintmax_t offset = 0;
  ino_t inode = 0;
  if (exists) {
    const std::optional<std::string> bytes = readFrom(options.file, 0);
    if (!bytes) {
      complain("cannot read " + options.file.string() + ": " + errnoText(errno));
      return kExitRefused;
    }
    offset = bytes->size();
    inode = st.st_ino;
    std::vector<std::string> lines = decoder.feed(*bytes);
    if (const auto last = decoder.flush()) lines.push_back(*last);
    printLines(out, options.last ? lastRecords(lines, *options.last) : lines);
  }
  if (!options.follow) return kExitDone;

  // New records as they come: the size is looked at every pollEvery; a file that was
  // removed, replaced or cut is read again from its start, as the log begins anew then.
  bool grew = false;
  while (!stopWithin(options.pollEvery)) {
    if (::stat(options.file.c_str(), &st) != 0) continue;
    if (st.st_ino != inode || static_cast<std::uintmax_t>(st.st_size) < offset) {
      decoder = LogLines();
      offset = 0;
      inode = st.st_ino;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > offset) {
      if (const std::optional<std::string> bytes = readFrom(options.file, offset)) {
        offset += bytes->size();
        printLines(out, decoder.feed(*bytes));
        grew = true;
        continue;
      }
    }
    // Unchanged for a whole round: the last record is complete.
    if (grew) {
      if (const auto last = decoder.flush()) printLines(out, {*last});
      grew = false;
    }
  }
  return kExitDone;
}

}  // namespace brovik::line
