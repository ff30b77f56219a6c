#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/state/port_error.h"

namespace brovik {

// The poll mode; the numbers are the stored values.
enum class PollMode : std::int32_t { Polling = 0, Idle = 1, PortFailed = 2, SendingOnce = 10 };

// A port handle that no descriptor can be.
inline constexpr int kNoPortHandle = -1;

// The port numbers the program knows: COM1 to COM8.
inline constexpr int kFirstComNumber = 1;
inline constexpr int kLastComNumber = 8;

inline constexpr std::size_t kReplyBufferSize = 30;
inline constexpr std::size_t kStationSlots = 16;
// The window's controller lamps stand for slots 1..15 (the status word decodes 1..14).
inline constexpr int kLastLampStation = 15;
// The poll tick zeroes bytes 0..27 before a read; bytes 28 and 29 keep what they had.
inline constexpr std::size_t kReplyBytesZeroed = 28;

// The one process-wide record of the link. Plain data: every handler reads and writes
// its fields in place. The member initialisers are the values at process start.
struct LinkState {
  // Poll control.
  PollMode mode = PollMode::Idle;
  std::int32_t silentPolls = 5;  // polls since a reply frame was last decoded
  std::int32_t replyStreak = 0;  // answered polls since Start, running 2..121 after the first 121

  // Controller presence: slot n (1..15) is controller n; slots 0 and 15 are never set.
  std::array<std::int32_t, kStationSlots> stationOnline{};
  std::uint32_t statusWord = 0;  // 0..65535, the status word of the last reply frame

  // Lamp toggles: PriemK shown while rxBlink is 0, PeredK while txBlink is 0.
  std::int32_t rxBlink = 0;
  std::int32_t txBlink = 0;

  // Port.
  std::string portName = "COM2";
  std::int32_t openPortNumber = 0;  // 1..8 while a port is open or failed, 0 when none
  int portHandle = kNoPortHandle;

  // Transfer results and error reporting.
  std::uint32_t bytesMoved = 0;
  PortError lastError{};
  std::int32_t errorBoxCount = 0;  // the transfer error-box budget; never decreases
  std::string messageText;         // UTF-8 text of the last box that carries one
  std::string systemErrorText;     // the system's description while ShowLastError runs

  // Receive buffer: bytes 0..27 zeroed before each read, 0..18 scanned.
  std::array<std::uint8_t, kReplyBufferSize> replyBuffer{};
};

// The program's instance.
extern LinkState linkState;

}  // namespace brovik
