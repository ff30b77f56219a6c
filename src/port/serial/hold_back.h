#pragma once

// How long a port's driver holds received bytes back before a read can see them. Nothing
// here changes a device setting: the hold-back is read from the port as it is.
//
// - An 8250-family UART (ttyS) with a receive FIFO (16550A and later) hands over the bytes
//   that stay below its receive trigger (/sys/class/tty/<name>/rx_trig_bytes) only
//   kUartHoldBackCharacters character times after the last of them came, plus up to about
//   2 ms of the driver's delivery. At a trigger of t up to t - 1 bytes wait, so the gap
//   that a read sees grows with the bytes below the trigger. A reply of at most
//   kUartHoldBackReplyBytes (9) bytes leaves at most 3 below a trigger of 4 and 1 below a
//   trigger of 8: gaps of 17.5 ms and 12.5 ms, plus delivery. Such a UART with a trigger
//   above 1 byte, or one whose trigger cannot be read, therefore holds back kHoldBackLimit
//   (20 ms), which covers those replies at every trigger the 16550A offers (1, 4, 8, 14)
//   with room to spare (uartLongestGap, checked where the rule is applied); a longer reply
//   may leave more bytes below a high trigger than the limit covers. A silent poll's read
//   then ends after 10 + 30 + 20 = 60 ms, well inside the poll period. At a trigger of 1 every byte
//   is handed over as it comes, and the read waits one character time (kLineByteTime) more for the
//   driver's delivery.
// - A USB adapter driven by ftdi_sio sends what it has received when its latency timer
//   runs out (/sys/class/tty/<name>/device/latency_timer, in ms; 16 when unreadable), plus
//   kFtdiLatencyMargin for the USB transfer.
// - Every other device (pseudo-terminals, cdc_acm, cp210x, ch341, pl2303, anything unknown)
//   holds nothing back.
// The result never exceeds kHoldBackLimit.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "link/state/line.h"

namespace brovik {

inline constexpr int kUartHoldBackCharacters = 4;
// The driver's delivery after the UART's time-out: measured 0.3 to 1.8 ms.
inline constexpr std::chrono::microseconds kUartDeliveryMax{2000};
// The longest reply whose gaps the hold-back of kHoldBackLimit covers at every trigger.
inline constexpr int kUartHoldBackReplyBytes = 9;
inline constexpr std::chrono::milliseconds kFtdiDefaultLatency{16};
inline constexpr std::chrono::milliseconds kFtdiLatencyMargin{1};

struct HoldBack {
  std::chrono::microseconds time{0};
  // What holds the bytes back, for diagnostics: "ttyS1, a 16550A-family UART with a
  // receive trigger of 8 bytes". Empty when nothing does.
  std::string reason;
};

// The longest pause between two handovers of a reply of bytes bytes by a UART with a
// receive FIFO at the trigger given (in bytes), leaving out the driver's delivery: whole
// triggers' worth of bytes are handed over a trigger's time apart, and the bytes left below
// the trigger after the last of them once they have come and kUartHoldBackCharacters more
// character times have passed. A reply shorter than the trigger comes in one piece.
constexpr std::chrono::microseconds uartLongestGap(int trigger, int bytes) {
  if (trigger <= 1) return kLineByteTime;
  if (bytes <= trigger) return std::chrono::microseconds::zero();
  const int below = bytes % trigger;
  const auto whole = bytes >= 2 * trigger ? kLineByteTime * trigger : std::chrono::microseconds{0};
  const auto rest =
      below > 0 ? kLineByteTime * (below + kUartHoldBackCharacters) : std::chrono::microseconds{0};
  return std::max(whole, rest);
}

// The hold-back of the tty whose character device number is device, as the sysfs tree at
// sysRoot describes it (/sys/dev/char/<major>:<minor> naming the tty). uartType is the
// serial type that TIOCGSERIAL reports for the port, or nullopt when it reports none.
HoldBack holdBackOf(dev_t device, std::optional<int> uartType,
                    const std::filesystem::path& sysRoot = "/sys");

// The hold-back of an open port: its device number and TIOCGSERIAL type, then as above.
HoldBack detectHoldBack(int fd, const std::filesystem::path& sysRoot = "/sys");

// "10 ms", "17 ms", "2.5 ms".
std::string holdBackText(std::chrono::microseconds time);

}  // namespace brovik
