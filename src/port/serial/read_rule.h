#pragma once

// The read rule of the gateway line: when a read of the port ends. A read of N bytes
// returns when N bytes have arrived; or, once a byte has arrived, at the first gap longer
// than kReadInterval before the next one; or when kReadTotalConstant plus kReadTotalPerByte
// for each byte asked for have passed since it began. A driver that holds received bytes
// back before a read can see them (a UART's receive FIFO below its trigger, a USB
// adapter's latency timer) widens both the gap and the total by that hold-back, so that the
// rule still holds for the bytes as they arrive on the line.

#include <chrono>
#include <cstddef>

namespace brovik {

inline constexpr std::chrono::milliseconds kReadInterval{3};
inline constexpr std::chrono::milliseconds kReadTotalConstant{10};
inline constexpr std::chrono::milliseconds kReadTotalPerByte{1};

// The most hold-back a read makes up for; anything above is taken as this.
inline constexpr std::chrono::milliseconds kHoldBackLimit{20};

// The byte count above which a larger read gets no more total time; keeps the arithmetic
// sane.
inline constexpr std::size_t kReadTotalLimitBytes = 1'000'000;

// Where a read stands.
struct ReadProgress {
  std::chrono::steady_clock::time_point start;        // when it began
  std::size_t asked = 0;                              // bytes asked for (N)
  std::size_t got = 0;                                // bytes so far
  std::chrono::steady_clock::time_point lastArrival;  // of the latest byte; only with got > 0
};

// The hold-back that a read makes up for: holdBack within 0 and kHoldBackLimit.
std::chrono::microseconds readHoldBack(std::chrono::microseconds holdBack);

// When the read ends unless another byte arrives first: its total time is up, or (once
// bytes have come) the gap after the last of them. The read ends at that instant when it
// is the total, and just after it when it is the gap ("more than" the gap).
std::chrono::steady_clock::time_point readWakeUp(const ReadProgress& read,
                                                 std::chrono::microseconds holdBack);

// Whether the read is over at now: every byte asked for has arrived, the total time is up,
// or more than the gap has passed since the last byte.
bool readOver(const ReadProgress& read, std::chrono::microseconds holdBack,
              std::chrono::steady_clock::time_point now);

}  // namespace brovik
