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

#include "exit_codes.h"
#include "log/cp1251.h"
#include "log/event_log.h"
#include "log_lines.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/signal_pipe.h"
#include "port/process/std_streams.h"
#include "port/process/unique_fd.h"

namespace brovik::line {
namespace {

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
    file_ = UniqueFd(::open(options_.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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
  UniqueFd file_;
  std::uintmax_t position_ = 0;  // how much of file_ has been read
  LogLines decoder_;
  std::optional<RecentRecords> recent_;
};

}  // namespace

int runLog(const LogOptions& options, std::FILE* out, std::FILE* err) {
  return LogPrinter(options, out, err).run();
}

}  // namespace brovik::line
