/*
 * Turns each poll into an answer: silence, outage and random drop are tried in turn, the first
 * that applies leaves the reply empty, and otherwise the status is encoded and perhaps garbled.
 */
#include "responder.h"

#include "link/state/frames.h"

namespace brovik::sim {

Responder::Responder(const Options& options, std::uint32_t seed) : options_(options), rng_(seed) {}

bool Responder::chance(double probability) {
  // Certain outcomes draw nothing, so a fault left at 0 does not shift the seeded sequence.
  if (probability <= 0.0) return false;
  if (probability >= 1.0) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability;
}

Answer Responder::onPoll() {
  Answer answer;
  answer.poll = ++polls_;
  if (options_.silent) {
    answer.skip = "silent";
    return answer;
  }
  // Both ends count: 3 to 5 skips three polls.
  if (options_.outageFirst != 0 && answer.poll >= options_.outageFirst &&
      answer.poll <= options_.outageLast) {
    answer.skip = "outage";
    return answer;
  }
  if (chance(options_.drop)) {
    answer.skip = "dropped";
    return answer;
  }
  answer.reply = encodeReply(options_.status);
  if (chance(options_.garble)) {
    const auto at = std::uniform_int_distribution<std::size_t>(0, answer.reply.size() - 1)(rng_);
    // Zero is excluded because XOR with it changes nothing; 0x05 with mask 1 becomes 0x04.
    const auto mask = std::uniform_int_distribution<unsigned>(1, 255)(rng_);
    answer.garbledAt = static_cast<int>(at);
    answer.garbledFrom = answer.reply[at];
    answer.reply[at] = static_cast<std::uint8_t>(answer.reply[at] ^ mask);
  }
  return answer;
}

}  // namespace brovik::sim
