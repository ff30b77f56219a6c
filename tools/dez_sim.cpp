// dez-sim: the DEZ gateway's end of the serial line, for the bench, for training and for
// the tests. See usageText() for the command line.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dez_sim_core.h"
#include "port/port_map.h"
#include "port/signal_pipe.h"
#include "port/termios_settings.h"
#include "port/user_dirs.h"

namespace {

namespace fs = std::filesystem;
namespace sim = brovik::sim;
using SteadyClock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// How long bytes that may still become a known block are held back before they are
// traced as other bytes.
constexpr auto kHoldTime = std::chrono::milliseconds(500);
// The nap between looks at a hung-up line, so that waiting costs no CPU to speak of.
constexpr int kHangupNapMs = 50;
constexpr std::size_t kReadChunk = 256;
constexpr int kReadsPerWake = 16;
constexpr std::size_t kBytesPerTraceLine = 32;
constexpr std::uint32_t kCloseEvents = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

// ---- Output -------------------------------------------------------------------------

std::string wallTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

// With --timestamps, lines start with the monotonic clock as well.
bool monotonicStamps = false;

// Seconds on the monotonic clock, to the microsecond: "12345.678901".
std::string monotonicTime(SteadyClock::time_point at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us.count() / 1000000),
                static_cast<long long>(us.count() % 1000000));
  return text;
}

// One line on stdout, flushed at once: the trace is read through pipes. at is when the
// line's event happened, for the monotonic stamp.
void emit(const std::string& text, SteadyClock::time_point at = SteadyClock::now()) {
  std::string line = wallTime() + " " + text + "\n";
  if (monotonicStamps) line = monotonicTime(at) + " " + line;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void trace(std::string_view direction, std::span<const std::uint8_t> bytes, const std::string& what,
           SteadyClock::time_point at = SteadyClock::now()) {
  emit(std::string(direction) + " " + sim::hexBytes(bytes) + "  " + what, at);
}

void complain(const std::string& text) {
  std::fprintf(stderr, "dez-sim: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string errorText(int error) {
  return std::strerror(error);
}

std::string statusText(std::uint16_t status) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status));
  return text;
}

// ---- Descriptors and signals --------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// ---- The device map -------------------------------------------------------------------

// The entry COMn -> pseudo-terminal in the program's device map. Beside it lies a note,
// .COMn.dez-sim, with the process id of the run that made the entry and its target, so
// that a later run can tell a leftover of a killed run from a mapping in use.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { remove(); }

  // Maps name -> target in dir. A leftover is replaced, so is any entry with force;
  // anything else is refused. False with the reason in error.
  bool create(const fs::path& dir, const std::string& name, const std::string& target, bool force,
              std::string& error);

  // Removes the entry and the note, if they are still this run's.
  void remove() {
    if (link_.empty()) return;
    std::error_code ec;
    if (fs::read_symlink(link_, ec) == fs::path(target_) && !ec) ::unlink(link_.c_str());
    if (const auto owner = readNote(note_); owner && owner->first == ::getpid()) {
      ::unlink(note_.c_str());
    }
    link_.clear();
  }

 private:
  static std::optional<std::pair<pid_t, std::string>> readNote(const fs::path& note) {
    std::ifstream in(note);
    long pid = 0;
    std::string target;
    if (!(in >> pid >> target) || pid <= 0) return std::nullopt;
    return std::pair{static_cast<pid_t>(pid), target};
  }

  // The note says the entry leads to target and was made by a process that is gone.
  static bool ownerGone(const fs::path& note, const std::string& target) {
    const auto owner = readNote(note);
    return owner && owner->second == target && ::kill(owner->first, 0) != 0 && errno == ESRCH;
  }

  fs::path link_;
  fs::path note_;
  std::string target_;
};

bool Mapping::create(const fs::path& dir, const std::string& name, const std::string& target,
                     bool force, std::string& error) {
  const fs::path link = dir / name;
  brovik::MapWrite written = brovik::writeMapEntry(dir, name, target, false);
  if (written.outcome == brovik::MapWrite::Outcome::Exists) {
    // A leftover of a killed run: a link that leads nowhere, or to the terminal just
    // made for this run (its number was free), or whose maker is gone.
    const std::string was = written.previous;
    struct stat pointed {};
    const bool isLink = !was.empty();
    const bool broken = ::stat(link.c_str(), &pointed) != 0 &&
                        (errno == ENOENT || errno == ENOTDIR || errno == ELOOP);
    const bool leftover =
        isLink && (broken || was == target || ownerGone(dir / ("." + name + ".dez-sim"), was));
    if (!leftover && !force) {
      error = name + " is already mapped to " + (isLink ? was : "a file that is not a link") +
              " (" + link.string() +
              "); is another simulator serving it? --force replaces the mapping, --com N "
              "picks another port";
      return false;
    }
    written = brovik::writeMapEntry(dir, name, target, true);
    if (written.outcome == brovik::MapWrite::Outcome::Replaced) {
      complain("replaced the " + std::string(leftover ? "leftover " : "") + "mapping " + name +
               " -> " + (isLink ? was : "a file that is not a link"));
    }
  }
  if (written.outcome == brovik::MapWrite::Outcome::Failed) {
    error = written.error;
    return false;
  }
  link_ = link;
  note_ = dir / ("." + name + ".dez-sim");
  target_ = target;
  std::ofstream(note_) << ::getpid() << ' ' << target << '\n';
  return true;
}

// ---- The line -----------------------------------------------------------------------

struct Line {
  Fd port;    // the pseudo-terminal's master, or the real device
  Fd keeper;  // the pseudo-terminal's slave, held by this process (see openPty)
  Fd watch;   // inotify on the slave: the program opening and closing it
  std::string slavePath;
  bool pty = false;
};

// A new pseudo-terminal, raw, at 4800 baud. This process keeps the slave open for the
// whole run: the master then never hangs up while the program has the port closed, and
// when the program closes it the run can do what the last close of a real port does:
// drop the exclusive-use mark the program set (TIOCEXCL survives on a pseudo-terminal
// while any descriptor is open, and would refuse the program's next open) and discard
// received bytes that nobody read.
bool openPty(Line& line, std::string& error) {
  line.pty = true;
  line.port.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!line.port.valid()) {
    error = "cannot create a pseudo-terminal: " + errorText(errno);
    return false;
  }
  char name[128];
  if (::grantpt(line.port.get()) != 0 || ::unlockpt(line.port.get()) != 0 ||
      ::ptsname_r(line.port.get(), name, sizeof name) != 0) {
    error = "cannot set up the pseudo-terminal: " + errorText(errno);
    return false;
  }
  line.slavePath = name;
  ::fcntl(line.port.get(), F_SETFL, ::fcntl(line.port.get(), F_GETFL) | O_NONBLOCK);
  line.keeper.reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios settings{};
  if (!line.keeper.valid() || ::tcgetattr(line.keeper.get(), &settings) != 0) {
    error = "cannot open " + line.slavePath + ": " + errorText(errno);
    return false;
  }
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, B4800);
  ::cfsetospeed(&settings, B4800);
  if (::tcsetattr(line.keeper.get(), TCSANOW, &settings) != 0) {
    error = "cannot make " + line.slavePath + " raw: " + errorText(errno);
    return false;
  }
  line.watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!line.watch.valid() || ::inotify_add_watch(line.watch.get(), name, IN_OPEN | IN_CLOSE) < 0) {
    complain("cannot watch " + line.slavePath + " (" + errorText(errno) +
             "); a reopen may find stale bytes");
    line.watch.reset();
  }
  return true;
}

bool openDevice(Line& line, const std::string& path, std::string& error) {
  line.port.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!line.port.valid()) {
    error = "cannot open " + path + ": " + errorText(errno);
    return false;
  }
  termios current{};
  if (::tcgetattr(line.port.get(), &current) != 0) {
    error = path + " is not a serial port: " + errorText(errno);
    return false;
  }
  const termios wanted = brovik::makeLineSettings(current);
  if (::tcsetattr(line.port.get(), TCSANOW, &wanted) != 0) {
    error = "cannot set 4800 8E2 on " + path + ": " + errorText(errno);
    return false;
  }
  ::ioctl(line.port.get(), TIOCEXCL);
  ::tcflush(line.port.get(), TCIOFLUSH);
  return true;
}

// ---- The run ------------------------------------------------------------------------

struct Outgoing {
  SteadyClock::time_point due;
  std::vector<std::uint8_t> bytes;
  std::string label;
  bool completesAnswer = false;
};

class Simulator {
 public:
  Simulator(const sim::Options& options, std::uint32_t seed, Line& line, int stopFd,
            std::string portLabel)
      : options_(options),
        responder_(options, seed),
        line_(line),
        stopFd_(stopFd),
        portLabel_(std::move(portLabel)) {}

  // Serves the line until a stop signal (0) or the loss of the device (1).
  int run();
  void printSummary() const;

 private:
  bool readAvailable();
  void received(std::span<const std::uint8_t> bytes);
  void report(const sim::Segment& segment);
  void schedule(const sim::Answer& answer);
  void sendDue();
  std::vector<std::uint32_t> readWatchEvents();
  void closedByFarEnd(bool reopened);
  void dropOutbox();
  void lost(const std::string& what, int error);
  std::uint64_t answersWaiting() const;
  int timeoutMs(SteadyClock::time_point now) const;

  sim::Options options_;
  sim::Responder responder_;
  sim::StreamClassifier classifier_;
  Line& line_;
  int stopFd_;
  std::string portLabel_;

  std::deque<Outgoing> outbox_;
  bool waitingWritable_ = false;
  bool hungUp_ = false;
  bool failed_ = false;
  std::optional<SteadyClock::time_point> holdUntil_;
  // When the latest read that brought bytes returned: every received segment ends in it.
  SteadyClock::time_point lastRead_;

  std::uint64_t polls_ = 0;
  std::uint64_t answers_ = 0;
  std::uint64_t unsent_ = 0;
  std::uint64_t escapes_ = 0;
  std::uint64_t probes_ = 0;
  std::uint64_t otherBytes_ = 0;
};

int Simulator::timeoutMs(SteadyClock::time_point now) const {
  std::optional<SteadyClock::time_point> wake = holdUntil_;
  if (!outbox_.empty() && !waitingWritable_) {
    wake = wake ? std::min(*wake, outbox_.front().due) : outbox_.front().due;
  }
  int timeout = -1;
  if (wake) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }
  if (hungUp_) timeout = timeout < 0 ? kHangupNapMs : std::min(timeout, kHangupNapMs);
  return timeout;
}

int Simulator::run() {
  while (!failed_) {
    pollfd fds[3] = {
        {stopFd_, POLLIN, 0},
        {hungUp_ ? -1 : line_.port.get(),
         static_cast<short>(POLLIN | (waitingWritable_ ? POLLOUT : 0)), 0},
        {line_.watch.get(), POLLIN, 0},
    };
    const int ready = ::poll(fds, 3, timeoutMs(SteadyClock::now()));
    if (ready < 0 && errno != EINTR) {
      complain("poll: " + errorText(errno));
      return kExitFailed;
    }
    if (ready > 0 && fds[0].revents != 0) return kExitOk;
    if (hungUp_) {
      hungUp_ = false;  // look at the line again on the next round
      continue;
    }
    if (ready > 0) {
      // The far end's opens and closes are handled around its bytes: an open shows
      // before the bytes it brings, a close after the bytes sent before it. Events are
      // read again after the bytes: an open of the port comes before its holder's first
      // byte, so a close followed by an open in the list may have bytes of the new
      // holder among those just read.
      std::vector<std::uint32_t> events = readWatchEvents();
      std::size_t next = 0;
      for (; next < events.size() && !(events[next] & kCloseEvents); ++next) {
        if (events[next] & IN_OPEN) emit("-- " + portLabel_ + " opened");
      }
      const short port = fds[1].revents;
      if (port & POLLIN) {
        if (!readAvailable()) continue;
      } else if (port & (POLLHUP | POLLERR | POLLNVAL)) {
        lost("the line", EIO);
        continue;
      }
      if (port & POLLOUT) waitingWritable_ = false;
      sendDue();
      const std::vector<std::uint32_t> later = readWatchEvents();
      events.insert(events.end(), later.begin(), later.end());
      for (; next < events.size(); ++next) {
        if (events[next] & kCloseEvents) {
          const bool reopened =
              std::any_of(events.begin() + static_cast<std::ptrdiff_t>(next), events.end(),
                          [](std::uint32_t mask) { return mask & IN_OPEN; });
          closedByFarEnd(reopened);
        } else if (events[next] & IN_OPEN) {
          emit("-- " + portLabel_ + " opened");
        }
      }
    }
    if (holdUntil_ && SteadyClock::now() >= *holdUntil_) {
      holdUntil_.reset();
      for (const sim::Segment& segment : classifier_.flush()) report(segment);
    }
    sendDue();
  }
  return kExitFailed;
}

// A failed transfer. A pseudo-terminal's master that hangs up is waited out; a real
// device that fails ends the run.
void Simulator::lost(const std::string& what, int error) {
  if (line_.pty) {
    if (!hungUp_) dropOutbox();
    hungUp_ = true;
    return;
  }
  complain("lost " + options_.device + " (" + what + "): " + errorText(error));
  failed_ = true;
}

bool Simulator::readAvailable() {
  std::uint8_t buffer[kReadChunk];
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = ::read(line_.port.get(), buffer, sizeof buffer);
    if (n > 0) {
      lastRead_ = SteadyClock::now();
      received({buffer, static_cast<std::size_t>(n)});
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    lost("read", n == 0 ? EIO : errno);
    return false;
  }
  return true;
}

void Simulator::received(std::span<const std::uint8_t> bytes) {
  for (const sim::Segment& segment : classifier_.feed(bytes)) report(segment);
  if (classifier_.holding()) {
    holdUntil_ = SteadyClock::now() + kHoldTime;
  } else {
    holdUntil_.reset();
  }
}

void Simulator::report(const sim::Segment& segment) {
  const std::string what(sim::kindName(segment.kind));
  switch (segment.kind) {
    case sim::SegmentKind::Poll: {
      ++polls_;
      const sim::Answer answer = responder_.onPoll();
      std::string label = what + " #" + std::to_string(answer.poll);
      if (!answer.answered()) label += ", no answer (" + std::string(answer.skip) + ")";
      trace("<-", segment.bytes, label, lastRead_);
      if (answer.answered()) schedule(answer);
      return;
    }
    case sim::SegmentKind::EscapeBlock:
      ++escapes_;
      break;
    case sim::SegmentKind::ProbeText:
      ++probes_;
      break;
    case sim::SegmentKind::Other:
      otherBytes_ += segment.bytes.size();
      for (std::size_t at = 0; at < segment.bytes.size(); at += kBytesPerTraceLine) {
        const std::size_t count = std::min(kBytesPerTraceLine, segment.bytes.size() - at);
        trace("<-", std::span(segment.bytes).subspan(at, count), what, lastRead_);
      }
      return;
  }
  trace("<-", segment.bytes, what, lastRead_);
}

void Simulator::schedule(const sim::Answer& answer) {
  std::string label =
      "reply " + statusText(options_.status) + " to poll #" + std::to_string(answer.poll);
  if (answer.garbledAt >= 0) {
    const std::uint8_t was[] = {answer.garbledFrom};
    const std::uint8_t now[] = {answer.reply[static_cast<std::size_t>(answer.garbledAt)]};
    label += ", byte " + std::to_string(answer.garbledAt + 1) + " garbled (" + sim::hexBytes(was) +
             " -> " + sim::hexBytes(now) + ")";
  }
  const std::vector<sim::Piece> pieces = sim::planDelivery(answer.reply, options_);
  // Replies go out one after the other, as from one gateway: a reply due while an
  // earlier one is still on its way follows it.
  SteadyClock::time_point due = SteadyClock::now();
  if (!outbox_.empty()) due = std::max(due, outbox_.back().due);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    due += pieces[i].after;
    Outgoing out{due, pieces[i].bytes, label, i + 1 == pieces.size()};
    if (pieces.size() > 1) {
      out.label += ", piece " + std::to_string(i + 1) + " of " + std::to_string(pieces.size());
    }
    outbox_.push_back(std::move(out));
  }
}

void Simulator::sendDue() {
  while (!outbox_.empty() && !waitingWritable_ && !hungUp_ &&
         outbox_.front().due <= SteadyClock::now()) {
    Outgoing& out = outbox_.front();
    const ssize_t n = ::write(line_.port.get(), out.bytes.data(), out.bytes.size());
    const SteadyClock::time_point wrote = SteadyClock::now();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitingWritable_ = true;
      } else {
        lost("write", errno);
      }
      return;
    }
    const auto written = static_cast<std::size_t>(n);
    if (written < out.bytes.size()) {
      trace("->", std::span(out.bytes).first(written), out.label + ", the rest follows", wrote);
      out.bytes.erase(out.bytes.begin(), out.bytes.begin() + n);
      waitingWritable_ = true;
      return;
    }
    trace("->", out.bytes, out.label, wrote);
    if (out.completesAnswer) ++answers_;
    outbox_.pop_front();
  }
}

std::uint64_t Simulator::answersWaiting() const {
  return static_cast<std::uint64_t>(std::count_if(
      outbox_.begin(), outbox_.end(), [](const Outgoing& o) { return o.completesAnswer; }));
}

void Simulator::dropOutbox() {
  unsent_ += answersWaiting();
  outbox_.clear();
  waitingWritable_ = false;
}

std::vector<std::uint32_t> Simulator::readWatchEvents() {
  std::vector<std::uint32_t> events;
  alignas(inotify_event) char buffer[4096];
  while (line_.watch.valid()) {
    const ssize_t n = ::read(line_.watch.get(), buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) line_.watch.reset();
      break;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_IGNORED) {
        line_.watch.reset();  // the terminal is gone
      } else {
        events.push_back(event.mask);
      }
    }
  }
  return events;
}

// The far end closed the port. When it is closed for now, the line is left as a real
// port is after its last close: bytes held back are traced, replies still waiting are
// not sent, replies that nobody read are discarded, and the exclusive-use mark that the
// program set is dropped (on a pseudo-terminal it would outlive the close while this
// process holds the slave, and refuse the next open). When the far end has opened the
// port again already, the bytes read may be the new holder's, and everything stays as
// it is, as on a real line where a late reply reaches the reopened port.
void Simulator::closedByFarEnd(bool reopened) {
  std::string text = "-- " + portLabel_ + " closed";
  if (!reopened) {
    for (const sim::Segment& segment : classifier_.flush()) report(segment);
    holdUntil_.reset();
    const std::uint64_t before = unsent_;
    dropOutbox();
    ::ioctl(line_.keeper.get(), TIOCNXCL);
    ::tcflush(line_.keeper.get(), TCIFLUSH);
    if (unsent_ > before) text += ", replies not sent: " + std::to_string(unsent_ - before);
  }
  emit(text);
}

void Simulator::printSummary() const {
  emit("summary: polls " + std::to_string(polls_) + ", answers " + std::to_string(answers_) +
       ", unsent " + std::to_string(unsent_ + answersWaiting()) + ", escape blocks " +
       std::to_string(escapes_) + ", probe texts " + std::to_string(probes_) + ", other bytes " +
       std::to_string(otherBytes_));
}

std::string faultsText(const sim::Options& o) {
  std::vector<std::string> faults;
  auto number = [](double p) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", p);
    return std::string(text);
  };
  if (o.silent) faults.push_back("silent");
  if (o.outageFirst != 0) {
    faults.push_back("outage " + std::to_string(o.outageFirst) + ":" +
                     std::to_string(o.outageLast));
  }
  if (o.drop > 0) faults.push_back("drop " + number(o.drop));
  if (o.delay.count() > 0) faults.push_back("delay " + std::to_string(o.delay.count()) + " ms");
  if (o.split) faults.push_back("split " + std::to_string(o.split->count()) + " ms");
  if (o.pace) faults.push_back("pace");
  if (o.garble > 0) faults.push_back("garble " + number(o.garble));
  std::string text;
  for (const std::string& f : faults) text += (text.empty() ? ", faults: " : ", ") + f;
  return text;
}

int serve(const sim::Options& options) {
  monotonicStamps = options.timestamps;
  // Ctrl-C, SIGTERM and a closed terminal end the run through the signal pipe.
  brovik::ignoreWriteSignals();
  if (!brovik::installStopSignals()) {
    complain("cannot set up the signal pipe: " + errorText(errno));
    return kExitFailed;
  }
  const std::uint32_t seed = options.seed.value_or(static_cast<std::uint32_t>(
      SteadyClock::now().time_since_epoch().count() ^
      std::chrono::system_clock::now().time_since_epoch().count() ^ ::getpid()));

  Line line;
  Mapping mapping;
  std::string error;
  std::string portLabel;
  std::string where;
  if (options.device.empty()) {
    portLabel = "COM" + std::to_string(options.com);
    const fs::path dir = brovik::portMapDir(brovik::userConfigDir());
    if (!openPty(line, error) ||
        !mapping.create(dir, portLabel, line.slavePath, options.force, error)) {
      complain(error);
      return kExitFailed;
    }
    where = portLabel + " -> " + line.slavePath + " (device map " + dir.string() + ")";
  } else {
    portLabel = options.device;
    if (!openDevice(line, options.device, error)) {
      complain(error);
      return kExitFailed;
    }
    where = options.device + " at 4800 8E2";
  }

  emit(where + ", status word " + statusText(options.status) + " (controllers " +
       sim::controllerList(options.status) + "), seed " + std::to_string(seed) +
       faultsText(options));

  Simulator simulator(options, seed, line, brovik::stopSignalFd(), portLabel);
  const int code = simulator.run();
  mapping.remove();
  if (!line.pty) ::ioctl(line.port.get(), TIOCNXCL);
  simulator.printSummary();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const sim::ParseResult parsed =
      sim::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.action) {
    case sim::ParseResult::Action::Help:
      std::fputs(sim::usageText().c_str(), stdout);
      return kExitOk;
    case sim::ParseResult::Action::Version:
      std::fputs(sim::versionText().c_str(), stdout);
      return kExitOk;
    case sim::ParseResult::Action::Fail:
      complain(parsed.error);
      std::fputs(sim::usageText().c_str(), stderr);
      return kExitUsage;
    case sim::ParseResult::Action::Run:
      break;
  }
  return serve(parsed.options);
}
