#pragma once

// The run: the gateway serving the line, from the bytes it reads to the replies it
// writes, with the trace of both.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery.h"
#include "line.h"
#include "options.h"
#include "port/serial/open_failure.h"
#include "responder.h"
#include "stream_classifier.h"
#include "trace.h"

namespace brovik::sim {

struct Outgoing {
  SteadyClock::time_point due;
  std::vector<std::uint8_t> bytes;
  std::string label;
  bool completesAnswer = false;
};

class Simulator {
 public:
  Simulator(const Options& options, std::uint32_t seed, Line& line, int stopFd,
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
  void report(const Segment& segment);
  void schedule(const Answer& answer);
  void sendDue();
  std::vector<std::uint32_t> readWatchEvents();
  void closedByFarEnd(bool reopened);
  void dropOutbox();
  void lost(const std::string& what, int error);
  std::uint64_t answersWaiting() const;
  // When the loop must look again without an event: bytes held back, or the next piece
  // of a reply due; none when nothing waits.
  std::optional<SteadyClock::time_point> nextWake() const;

  Options options_;
  Responder responder_;
  StreamClassifier classifier_;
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

// The nap between looks at a hung-up line, so that waiting costs no CPU to speak of.
inline constexpr std::chrono::milliseconds kHangupNap{50};
// The longest sleep of the event loop with something due.
inline constexpr std::chrono::seconds kLongestSleep{60};

// How long the event loop sleeps at now: until wake, to the nanosecond and never below 0,
// at most kLongestSleep, and at most kHangupNap while the line is hung up; unlimited
// (nullopt) when nothing is due and the line is up.
std::optional<std::chrono::nanoseconds> loopSleep(SteadyClock::time_point now,
                                                  std::optional<SteadyClock::time_point> wake,
                                                  bool hungUp);

// The faults that the options ask for, for the first trace line: ", faults: drop 0.1,
// pace"; empty without faults.
std::string faultsText(const Options& o);

}  // namespace brovik::sim
