#include "log_view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <utility>

#include "log/cp1251.h"
#include "log/event_log.h"
#include "map_command.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/signal_pipe.h"
#include "port/process/std_streams.h"

namespace brovik::line {
namespace {

// A line without the CR of its CR LF break.
std::string_view withoutCr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A file descriptor, closed when it goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The lines that the last n records take, kept while the lines go by: for a file that
// cannot be read backwards (a pipe, a device), in memory that grows with n only.
class RecentRecords {
 public:
  explicit RecentRecords(std::size_t n) : n_(n) {}
  void add(std::string line) {
    if (line != kRunSeparator) ++records_;
    lines_.push_back(std::move(line));
    // One record too many: it goes, with the separators before it.
    while (records_ > n_) {
      if (lines_.front() != kRunSeparator) --records_;
      lines_.pop_front();
    }
  }
  // The lines as lastRecords() would keep them of all the lines.
  std::vector<std::string> lines() const {
    if (records_ == 0) return {};
    return {lines_.begin(), lines_.end()};
  }

 private:
  std::size_t n_;
  std::size_t records_ = 0;
  std::deque<std::string> lines_;
};

// Prints one log to out, following it on request; every failure is said on err.
class LogPrinter {
 public:
  LogPrinter(const LogOptions& options, std::FILE* out, std::FILE* err)
      : options_(options),
        name_(options.file.string()),
        out_(out),
        err_(err),
        buffer_(kLogReadBlock) {}

  int run() {
    if (options_.follow) {
      ignoreWriteSignals();
      if (!installStopSignals()) {
        complain(fill(_("cannot catch the stop signals: {1}"), {errnoText(errno)}));
        return kExitRefused;
      }
    }
    struct stat st {};
    if (::stat(options_.file.c_str(), &st) != 0) {
      if (!options_.follow) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        complain(missing ? fill(_("no log at {1} (nothing logged yet?)"), {name_})
                         : fill(_("cannot read {1}: {2}"), {name_, errnoText(errno)}));
        return kExitRefused;
      }
    } else {
      if (S_ISDIR(st.st_mode)) {
        complain(fill(_("{1} is a folder, not a log"), {name_}));
        return kExitRefused;
      }
      if (!openFile() || !printStart()) return kExitRefused;
    }
    return options_.follow ? follow() : kExitDone;
  }

 private:
  void complain(const std::string& text) { diagnose(text, err_); }

  bool overlongLine() {
    complain(fill(_("{1} holds a line longer than {2} KiB, which is no log record: not an event "
                    "log"),
                  {name_, std::to_string(kLongestLogLine / 1024)}));
    return false;
  }

  // Output that failed: a pipe without a reader ends the program as it ends every
  // filter, quietly; anything else is said.
  bool outputFailed(int error) {
    if (error == EPIPE) endByClosedOutput();
    reportWriteError(error);
    std::clearerr(out_);  // said once: the close of the output need not say it again
    return false;
  }

  [[noreturn]] static void endByClosedOutput() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    // SIGPIPE blocked by whoever started the program: end all the same.
    std::_Exit(kExitRefused);
  }

  bool print(const std::vector<std::string>& lines) {
    if (lines.empty()) return true;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    errno = 0;
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    if (std::ferror(out_)) return outputFailed(errno);
    return true;
  }

  // The lines go out, or into recent_ while the last records are sought.
  bool emit(std::vector<std::string> lines) {
    if (!recent_) return print(lines);
    for (std::string& line : lines) recent_->add(std::move(line));
    return true;
  }

  // The unfinished last line of the file read so far, which is its last record.
  bool flushLast() {
    if (const std::optional<std::string> last = decoder_.flush()) return emit({*last});
    return true;
  }

  bool openFile() {
    // Without O_NONBLOCK a FIFO without a writer would hold the open.
    file_ = FileHandle(::open(options_.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file_) {
      complain(fill(_("cannot read {1}: {2}"), {name_, errnoText(errno)}));
      return false;
    }
    const int flags = ::fcntl(file_.get(), F_GETFL);
    if (flags != -1) ::fcntl(file_.get(), F_SETFL, flags & ~O_NONBLOCK);
    decoder_ = LogLines();
    position_ = 0;
    return true;
  }

  // Reads the open file from where it stands to its end; readSomething is set when
  // there was something to read.
  bool readToEnd(bool& readSomething) {
    while (true) {
      const ssize_t n = ::read(file_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        complain(fill(_("cannot read {1}: {2}"), {name_, errnoText(errno)}));
        return false;
      }
      if (n == 0) return true;
      readSomething = true;
      position_ += static_cast<std::uintmax_t>(n);
      if (!emit(decoder_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)))))
        return false;
      if (decoder_.overlong()) {
        return overlongLine();
      }
    }
  }

  // The file as it is now, or its last records.
  bool printStart() {
    struct stat st {};
    if (options_.last && ::fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // A file of the file system: its end is found by reading backwards. (Files that
      // tell no size, as those of /proc, are read forwards.)
      const int fd = file_.get();
      const ReadAt readAt = [fd](std::uintmax_t offset, std::size_t size, std::string& into) {
        into.resize(size);
        std::size_t got = 0;
        while (got < size) {
          const ssize_t n =
              ::pread(fd, into.data() + got, size - got, static_cast<off_t>(offset + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return false;
          if (n == 0) break;
          got += static_cast<std::size_t>(n);
        }
        into.resize(got);
        return true;
      };
      const LastRecordsStart start =
          findLastRecords(readAt, static_cast<std::uintmax_t>(st.st_size), *options_.last);
      switch (start.outcome) {
        case LastRecordsStart::Outcome::Found:
          break;
        case LastRecordsStart::Outcome::ReadFailed:
          complain(fill(_("cannot read {1}: {2}"), {name_, errnoText(errno)}));
          return false;
        case LastRecordsStart::Outcome::Overlong:
          return overlongLine();
        case LastRecordsStart::Outcome::Shrunk:
          complain(fill(_("{1} was cut while it was read; try again"), {name_}));
          return false;
      }
      if (::lseek(fd, static_cast<off_t>(start.offset), SEEK_SET) < 0) {
        complain(fill(_("cannot read {1}: {2}"), {name_, errnoText(errno)}));
        return false;
      }
      position_ = start.offset;
    } else if (options_.last) {
      recent_.emplace(*options_.last);
    }
    bool readSomething = false;
    if (!readToEnd(readSomething) || !flushLast()) return false;
    if (recent_) {
      const std::vector<std::string> lines = recent_->lines();
      recent_.reset();
      return print(lines);
    }
    return true;
  }

  // Ends with the file: what it holds is all read, so its last record is complete.
  bool finishFile() {
    bool readSomething = false;
    if (!readToEnd(readSomething) || !flushLast()) return false;
    file_.reset();
    decoder_ = LogLines();
    position_ = 0;
    return true;
  }

  // Waits up to pollEvery. Kept: true for a stop signal. A pipe on out whose reader has
  // gone ends the program at once.
  bool stopWithin(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{stopSignalFd(), POLLIN, 0}, {::fileno(out_), 0, 0}};
    struct stat st {};
    const bool watchOutput = fds[1].fd >= 0 && ::fstat(fds[1].fd, &st) == 0 &&
                             (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    const int r = ::poll(fds, watchOutput ? 2 : 1, static_cast<int>(wait.count()));
    if (r <= 0) return false;
    if (watchOutput && (fds[1].revents & (POLLERR | POLLHUP)) != 0) endByClosedOutput();
    return (fds[0].revents & POLLIN) != 0 && takeStopSignal() != 0;
  }

  // New records as they come. The open file is read to its end every pollEvery, and
  // the name looked at: a file renamed or removed is finished and the file at the name
  // (when one comes) read from its start; a file cut shorter is read anew from its start.
  int follow() {
    bool grew = false;  // something was read since the last record was printed
    while (!stopWithin(options_.pollEvery)) {
      bool readSomething = false;
      if (file_ && !readToEnd(readSomething)) return kExitRefused;
      struct stat named {};
      const bool there = ::stat(options_.file.c_str(), &named) == 0;
      if (there && S_ISDIR(named.st_mode)) {
        if (file_ && !finishFile()) return kExitRefused;
        complain(fill(_("{1} is a folder now, not a log"), {name_}));
        return kExitRefused;
      }
      if (file_) {
        struct stat mine {};
        const bool same = there && ::fstat(file_.get(), &mine) == 0 &&
                          mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
        if (!same) {
          if (!finishFile()) return kExitRefused;
        } else if (S_ISREG(named.st_mode) &&
                   static_cast<std::uintmax_t>(named.st_size) < position_) {
          if (!flushLast()) return kExitRefused;
          decoder_.restartAfterRecord();
          position_ = 0;
          if (::lseek(file_.get(), 0, SEEK_SET) < 0) {
            complain(fill(_("cannot read {1}: {2}"), {name_, errnoText(errno)}));
            return kExitRefused;
          }
          if (!readToEnd(readSomething)) return kExitRefused;
        }
      }
      if (!file_ && there) {
        if (!openFile() || !readToEnd(readSomething)) return kExitRefused;
      }
      if (readSomething) {
        grew = true;
      } else if (grew) {
        // Unchanged for a whole round: the last record is complete.
        if (!flushLast()) return kExitRefused;
        grew = false;
      }
    }
    return kExitDone;
  }

  const LogOptions& options_;
  const std::string name_;
  std::FILE* out_;
  std::FILE* err_;
  std::vector<char> buffer_;
  FileHandle file_;
  std::uintmax_t position_ = 0;  // how much of file_ has been read
  LogLines decoder_;
  std::optional<RecentRecords> recent_;
};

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

int runLog(const LogOptions& options, std::FILE* out, std::FILE* err) {
  return LogPrinter(options, out, err).run();
}

}  // namespace brovik::line
