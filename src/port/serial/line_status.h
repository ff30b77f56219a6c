#pragma once

#include <optional>

namespace brovik {

// What an open port tells about its line, for diagnostics of a silent line. Read with
// ioctls only; nothing on the port changes.
struct LineStatus {
  // Hardware flow control (CRTSCTS) is on: the port sends only while CTS is high. The
  // line settings keep it from whatever program set it last.
  bool hardwareFlowControl = false;
  // The CTS input; unknown on a device without modem lines (a pseudo-terminal).
  std::optional<bool> clearToSend;
  // Bytes written and not yet sent; unknown when the device cannot tell.
  std::optional<int> outputQueued;
};

// The status of the port open at fd. A descriptor that is no terminal reads as flow
// control off with everything else unknown.
LineStatus readLineStatus(int fd);

// Pseudo-terminal slaves: the Unix98 majors (136 to 143) and the legacy BSD one (3).
bool isPseudoTerminalMajor(unsigned int devMajor);

}  // namespace brovik
