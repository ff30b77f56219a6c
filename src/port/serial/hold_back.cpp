#include "port/serial/hold_back.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "link/state/line.h"
#include "port/process/language.h"
#include "port/serial/read_rule.h"

namespace brovik {

namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

// Serial types of the 8250 driver family (linux/serial_core.h). From PORT_16550A on they
// have a receive FIFO, except the Cirrus UART and the infrared port.
constexpr int kPort16550A = 4;
constexpr int kPortCirrus = 5;
constexpr int kPort8250Cir = 23;
constexpr int kPort16550AFsl64 = 30;

bool hasReceiveFifo(int type) {
  return type >= kPort16550A && type <= kPort16550AFsl64 && type != kPortCirrus &&
         type != kPort8250Cir;
}

bool isUartName(const std::string& name) {
  return name.size() > 4 && name.starts_with("ttyS") &&
         std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A small decimal number from the first line of a sysfs file; nullopt when the file is
// missing, unreadable or holds something else.
std::optional<int> readNumber(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text) || text.empty() || text.size() > 6) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The last part of where a symbolic link points; empty when it is no link.
std::string linkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// The hold-back of such a UART covers the gaps of every reply up to kUartHoldBackReplyBytes
// at every trigger the 16550A offers, with the driver's delivery after them.
constexpr bool uartHoldBackCovers(int trigger, microseconds holdBack) {
  for (int bytes = 1; bytes <= kUartHoldBackReplyBytes; ++bytes) {
    if (uartLongestGap(trigger, bytes) + kUartDeliveryMax > kReadInterval + holdBack) {
      return false;
    }
  }
  return true;
}
static_assert(uartHoldBackCovers(1, kLineByteTime));
static_assert(uartHoldBackCovers(4, kHoldBackLimit) && uartHoldBackCovers(8, kHoldBackLimit) &&
              uartHoldBackCovers(14, kHoldBackLimit));
static_assert(!uartHoldBackCovers(4, lineTransmitTime(kUartHoldBackCharacters)),
              "the gaps at a trigger of 4 outgrow the UART's time-out alone");

HoldBack limited(microseconds time, std::string reason) {
  return {readHoldBack(time), std::move(reason)};
}

}  // namespace

HoldBack holdBackOf(dev_t device, std::optional<int> uartType, const fs::path& sysRoot) {
  const std::string number =
      std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
  const std::string name = linkName(sysRoot / "dev/char" / number);
  if (name.empty()) return {};
  const fs::path tty = sysRoot / "class/tty" / name;

  if (isUartName(name) && uartType && hasReceiveFifo(*uartType)) {
    const std::optional<int> trigger = readNumber(tty / "rx_trig_bytes");
    const char* uart = _("{1}, a 16550A-family UART with a receive trigger of {2}");
    if (trigger == 1) {
      return limited(kLineByteTime,
                     fill(uart, {name, fill(P_("{1} byte", "{1} bytes", 1), {"1"})}));
    }
    const std::string of =
        trigger ? fill(P_("{1} byte", "{1} bytes", *trigger), {std::to_string(*trigger)})
                : std::string(_("unknown"));
    return limited(kHoldBackLimit, fill(uart, {name, of}));
  }

  if (linkName(tty / "device/driver") == "ftdi_sio") {
    const std::optional<int> latency = readNumber(tty / "device/latency_timer");
    const std::chrono::milliseconds timer =
        latency ? std::chrono::milliseconds(*latency) : kFtdiDefaultLatency;
    const std::string ms = std::to_string(timer.count()) + " ms";
    const std::string of = latency ? ms : fill(_("unknown, taken as {1}"), {ms});
    return limited(timer + kFtdiLatencyMargin,
                   fill(_("{1}, an FTDI adapter with a latency timer of {2}"), {name, of}));
  }
  return {};
}

HoldBack detectHoldBack(int fd, const fs::path& sysRoot) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  std::optional<int> type;
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) type = serial.type;
  return holdBackOf(st.st_rdev, type, sysRoot);
}

std::string holdBackText(microseconds time) {
  const long long us = time.count();
  char text[32];
  if (us % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld ms", us / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
  }
  return text;
}

}  // namespace brovik
