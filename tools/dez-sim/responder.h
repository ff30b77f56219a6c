#pragma once

// The gateway's answer to each poll: numbered from 1, answered with the status word or
// left unanswered as the faults of the options ask, drawing chance from a generator of its
// own so that a seed repeats a run.

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "options.h"

namespace brovik::sim {

// What the gateway does about one poll.
struct Answer {
  std::uint64_t poll = 0;           // the poll's number, from 1
  std::string_view skip;            // why it goes unanswered ("silent", "outage", "dropped")
  std::vector<std::uint8_t> reply;  // the frame to send; empty when unanswered
  int garbledAt = -1;               // the corrupted byte's index, or -1
  std::uint8_t garbledFrom = 0;

  bool answered() const { return !reply.empty(); }
};

// Numbers the polls and decides each answer from the options, drawing from its own
// generator so that a seed repeats a run.
class Responder {
 public:
  Responder(const Options& options, std::uint32_t seed);
  Answer onPoll();

 private:
  bool chance(double probability);

  Options options_;
  std::mt19937 rng_;
  std::uint64_t polls_ = 0;
};

}  // namespace brovik::sim
