#include "simulator.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port/process/diagnostics.h"
#include "port/process/language.h"

namespace brovik::sim {

namespace {

// How long bytes that may still become a known block are held back before they are
// traced as other bytes.
constexpr auto kHoldTime = std::chrono::milliseconds(500);
constexpr std::size_t kReadChunk = 256;
constexpr int kReadsPerWake = 16;
constexpr std::size_t kBytesPerTraceLine = 32;
constexpr std::uint32_t kCloseEvents = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

}  // namespace

std::optional<std::chrono::nanoseconds> loopSleep(SteadyClock::time_point now,
                                                  std::optional<SteadyClock::time_point> wake,
                                                  bool hungUp) {
  using std::chrono::nanoseconds;
  std::optional<nanoseconds> sleep;
  if (wake) sleep = std::clamp<nanoseconds>(*wake - now, nanoseconds::zero(), kLongestSleep);
  if (hungUp) sleep = std::min<nanoseconds>(sleep.value_or(kHangupNap), kHangupNap);
  return sleep;
}

std::optional<SteadyClock::time_point> Simulator::nextWake() const {
  std::optional<SteadyClock::time_point> wake = holdUntil_;
  if (!outbox_.empty() && !waitingWritable_) {
    wake = wake ? std::min(*wake, outbox_.front().due) : outbox_.front().due;
  }
  return wake;
}

int Simulator::run() {
  while (!failed_) {
    pollfd fds[3] = {
        {stopFd_, POLLIN, 0},
        {hungUp_ ? -1 : line_.port.get(),
         static_cast<short>(POLLIN | (waitingWritable_ ? POLLOUT : 0)), 0},
        {line_.watch.get(), POLLIN, 0},
    };
    handOverTrace();
    // Each piece of a paced reply is due on its own grid: the sleep ends at its time to
    // the nanosecond, not at the next whole millisecond.
    const auto sleep = loopSleep(SteadyClock::now(), nextWake(), hungUp_);
    timespec ts{};
    if (sleep) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*sleep);
      ts.tv_sec = static_cast<time_t>(secs.count());
      ts.tv_nsec = static_cast<long>((*sleep - secs).count());
    }
    const int ready = ::ppoll(fds, 3, sleep ? &ts : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) {
      diagnose(fill(_("poll: {1}"), {errnoText(errno)}));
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
        lost(_("the line"), EIO);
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
      for (const Segment& segment : classifier_.flush()) report(segment);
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
  diagnose(fill(_("lost {1} ({2}): {3}"), {portLabel_, what, errnoText(error)}));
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
    lost(_("read"), n == 0 ? EIO : errno);
    return false;
  }
  return true;
}

void Simulator::received(std::span<const std::uint8_t> bytes) {
  for (const Segment& segment : classifier_.feed(bytes)) report(segment);
  if (classifier_.holding()) {
    holdUntil_ = SteadyClock::now() + kHoldTime;
  } else {
    holdUntil_.reset();
  }
}

void Simulator::report(const Segment& segment) {
  const std::string what(kindName(segment.kind));
  switch (segment.kind) {
    case SegmentKind::Poll: {
      ++polls_;
      const Answer answer = responder_.onPoll();
      std::string label = what + " #" + std::to_string(answer.poll);
      if (!answer.answered()) label += ", no answer (" + std::string(answer.skip) + ")";
      trace("<-", segment.bytes, label, lastRead_);
      if (answer.answered()) schedule(answer);
      return;
    }
    case SegmentKind::EscapeBlock:
      ++escapes_;
      break;
    case SegmentKind::ProbeText:
      ++probes_;
      break;
    case SegmentKind::Other:
      otherBytes_ += segment.bytes.size();
      for (std::size_t at = 0; at < segment.bytes.size(); at += kBytesPerTraceLine) {
        const std::size_t count = std::min(kBytesPerTraceLine, segment.bytes.size() - at);
        trace("<-", std::span(segment.bytes).subspan(at, count), what, lastRead_);
      }
      return;
  }
  trace("<-", segment.bytes, what, lastRead_);
}

void Simulator::schedule(const Answer& answer) {
  std::string label =
      "reply " + statusWordText(options_.status) + " to poll #" + std::to_string(answer.poll);
  if (answer.garbledAt >= 0) {
    const std::uint8_t was[] = {answer.garbledFrom};
    const std::uint8_t now[] = {answer.reply[static_cast<std::size_t>(answer.garbledAt)]};
    label += ", byte " + std::to_string(answer.garbledAt + 1) + " garbled (" + hexText(was) +
             " -> " + hexText(now) + ")";
  }
  const std::vector<Piece> pieces = planDelivery(answer.reply, options_);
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
        lost(_("write"), errno);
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
  while (line_.watch) {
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

// The far end closed the port. A close while another descriptor of the port is still
// open elsewhere is no close of the port: another program that opened the port while it
// was held (a check as root, whose open the holder's exclusive use does not keep out)
// has given up its own open, and the holder's exclusive use and unread bytes stay. The
// last close leaves the line as a real port is after its last close: bytes held back
// are traced, replies still waiting are not sent, replies that nobody read are
// discarded, and the exclusive-use mark that the program set is dropped (on a
// pseudo-terminal it would outlive the close while this process holds the slave, and
// refuse the next open). When the far end has opened the port again already, the bytes
// read may be the new holder's, and everything stays as it is, as on a real line where a
// late reply reaches the reopened port.
void Simulator::closedByFarEnd(bool reopened) {
  std::string text = "-- " + portLabel_ + " closed";
  if (!reopened && openElsewhere(line_)) {
    emit(text + ", still open");
    return;
  }
  if (!reopened) {
    for (const Segment& segment : classifier_.flush()) report(segment);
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
  // Scripts read this line, as they read the trace: it is not translated.
  std::string text = "summary: polls " + std::to_string(polls_) + ", answers " +
                     std::to_string(answers_) + ", unsent " +
                     std::to_string(unsent_ + answersWaiting()) + ", escape blocks " +
                     std::to_string(escapes_) + ", probe texts " + std::to_string(probes_) +
                     ", other bytes " + std::to_string(otherBytes_);
  if (const std::uint64_t dropped = droppedTraceLines()) {
    text += ", trace lines dropped " + std::to_string(dropped);
  }
  emit(text);
}

std::string faultsText(const Options& o) {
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

}  // namespace brovik::sim
