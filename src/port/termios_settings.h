#pragma once

#include <termios.h>

namespace brovik {

// The gateway line: 4800 baud, 8 data bits, even parity, 2 stop bits, raw and
// binary-transparent, receiver on, modem-control lines ignored. Every other setting
// (hardware flow control among them) is kept from current.
termios makeLineSettings(const termios& current);

// The read mode the port layer's read loop needs: VMIN 0, VTIME 0; everything else is
// kept from current.
termios makeTimeoutSettings(const termios& current);

// True when two records agree in everything but the parity flags (PARENB, PARODD,
// CMSPAR), which a pseudo-terminal does not keep.
bool sameButParity(const termios& a, const termios& b);

// Whether a serial port took the records above: back is what it reads back after wanted
// was applied.
bool lineSettingsTaken(const termios& back, const termios& wanted);
bool timeoutsTaken(const termios& back, const termios& wanted);

}  // namespace brovik
