#pragma once

// How long a port's driver holds received bytes back before a read can see them. Nothing
// here changes a device setting: the hold-back is read from the port as it is.
//
// - An 8250-family UART (ttyS) with a receive FIFO (16550A and later) whose receive trigger
//   is above 1 byte hands over the bytes below the trigger only after
//   kUartHoldBackCharacters character times of silence. The trigger is in
//   /sys/class/tty/<name>/rx_trig_bytes; a UART without that file is taken to have the
//   driver's default of 8 bytes.
// - A USB adapter driven by ftdi_sio sends what it has received when its latency timer
//   runs out (/sys/class/tty/<name>/device/latency_timer, in ms; 16 when unreadable), plus
//   kFtdiLatencyMargin for the USB transfer.
// - Every other device (pseudo-terminals, cdc_acm, cp210x, ch341, pl2303, anything unknown)
//   holds nothing back.
// The result never exceeds kHoldBackLimit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace brovik {

inline constexpr int kUartHoldBackCharacters = 4;
inline constexpr int kUartDefaultReceiveTrigger = 8;
inline constexpr std::chrono::milliseconds kFtdiDefaultLatency{16};
inline constexpr std::chrono::milliseconds kFtdiLatencyMargin{1};

struct HoldBack {
  std::chrono::microseconds time{0};
  // What holds the bytes back, for diagnostics: "ttyS1, a 16550A-family UART with a
  // receive trigger of 8 bytes". Empty when nothing does.
  std::string reason;
};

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
