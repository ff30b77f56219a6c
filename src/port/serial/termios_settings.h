#pragma once

#include <termios.h>

#include <bit>

namespace brovik {

// c_cflag carries a speed code of its own for the input in CIBAUD, shifted by this. The
// kernel takes the input speed from there; 0 there means the output speed. The C
// library's cfsetispeed and cfgetispeed use the output's field (CBAUD) only.
inline constexpr int kInputSpeedShift = std::countr_zero(static_cast<unsigned>(CIBAUD));

// The gateway line: 4800 baud both ways, 8 data bits, even parity, 2 stop bits, raw and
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
// was applied. For the line settings, the speed both ways, the data bits, the stop bits,
// the parity (stick parity included) and the receiver must read back as asked; for the
// timeouts, VMIN and VTIME. Other bits a driver may rewrite.
bool lineSettingsTaken(const termios& back, const termios& wanted);
bool timeoutsTaken(const termios& back, const termios& wanted);

}  // namespace brovik
