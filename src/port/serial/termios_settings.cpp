#include "port/serial/termios_settings.h"

#include <algorithm>
#include <iterator>

namespace brovik {

namespace {

constexpr tcflag_t kParityFlags = PARENB | PARODD | CMSPAR;

// The input speed that the kernel takes from a record.
speed_t inputSpeed(const termios& t) {
  const speed_t own = (t.c_cflag & CIBAUD) >> kInputSpeedShift;
  return own != B0 ? own : cfgetospeed(&t);
}

}  // namespace

termios makeLineSettings(const termios& current) {
  termios t = current;

  // 4800 baud both ways: the input speed follows the output speed, whatever an earlier
  // stty left in CIBAUD.
  cfsetispeed(&t, B4800);
  cfsetospeed(&t, B4800);
  t.c_cflag &= ~CIBAUD;

  // 8 data bits, even parity (PARENB without PARODD, not sticky), 2 stop bits, receiver on,
  // modem-control lines ignored. CRTSCTS and HUPCL stay as the port had them.
  t.c_cflag &= ~(CSIZE | PARODD | CMSPAR);
  t.c_cflag |= CS8 | PARENB | CSTOPB | CREAD | CLOCAL;

  // Input: every byte as it arrives. No break handling, no parity checking or marking
  // (a byte with a parity error is delivered as received, which is what a port with
  // default error handling does), no stripping, no CR/NL mapping, no software flow
  // control. IGNPAR is kept: with INPCK off it has nothing to ignore.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                 IXOFF | IXANY | IMAXBEL | IUTF8);

  // Output: bytes go out untouched.
  t.c_oflag &= ~(OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET);

  // Local: no line editing, no echo, no signal or extended characters.
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG |
                 IEXTEN | XCASE);

  return t;
}

termios makeTimeoutSettings(const termios& current) {
  termios t = current;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return t;
}

bool sameButParity(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         (a.c_cflag & ~kParityFlags) == (b.c_cflag & ~kParityFlags) && a.c_line == b.c_line &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// The line is what counts: its speed both ways, 8 data bits, 2 stop bits, even parity
// (not stick parity, which CMSPAR would make of it) and the receiver on. Drivers rewrite
// other bits (CIBAUD, flags they do not support, input and local flags they normalise) and
// the line works all the same.
bool lineSettingsTaken(const termios& back, const termios& wanted) {
  constexpr tcflag_t kLine = CSIZE | CSTOPB | kParityFlags | CREAD;
  return cfgetospeed(&back) == cfgetospeed(&wanted) && inputSpeed(back) == inputSpeed(wanted) &&
         (back.c_cflag & kLine) == (wanted.c_cflag & kLine);
}

// The read rule needs VMIN and VTIME; the rest is the port's own.
bool timeoutsTaken(const termios& back, const termios& wanted) {
  return back.c_cc[VMIN] == wanted.c_cc[VMIN] && back.c_cc[VTIME] == wanted.c_cc[VTIME];
}

}  // namespace brovik
