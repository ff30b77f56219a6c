#pragma once

// The simulator's end of the line: a pseudo-terminal that the program's port map leads
// to, a real serial device at the far end of a null-modem cable, or the Unix socket of an
// emulated PC's serial line.

#include <string>

#include "port/process/unique_fd.h"
#include "port/serial/posix_port.h"

namespace brovik::sim {

struct Line {
  UniqueFd port;    // the pseudo-terminal's master, or the real device
  UniqueFd keeper;  // the pseudo-terminal's slave, held by this process (see openPty)
  UniqueFd watch;   // inotify on the slave: the program opening and closing it
  std::string slavePath;
  bool pty = false;
};

// A new pseudo-terminal, raw, at 4800 baud, whose slave this process keeps open (see
// line.cpp). False with the reason in error.
bool openPty(Line& line, std::string& error);

// Whether another process has the pseudo-terminal's slave open: a close that the watch
// reports is the port's last only when none has. Processes whose descriptors cannot be
// looked at (another user's, without privileges) do not count.
bool openElsewhere(const Line& line);

// The real device at path, opened as the brovik window opens its port, through the port
// layer's exclusive open (its lock and exclusive flag; a port that another program holds
// is refused, naming the holder), at 4800 8E2. False with the reason in error.
bool openDevice(Line& line, PosixPortLayer& layer, const std::string& path, std::string& error);

// Gives the real device back through the port layer's close, which takes back the lock and
// the exclusive flag that its open set, and nothing else.
void closeDevice(Line& line, PosixPortLayer& layer);

// Connects to the Unix stream socket at path, where an emulator's serial line waits for
// its far end. Bytes go through it as they are written, without a terminal's line
// discipline or the work queue that hands a pseudo-terminal's bytes to the other side
// (which a busy machine delays by milliseconds). False with the reason in error.
bool connectSocket(Line& line, const std::string& path, std::string& error);

}  // namespace brovik::sim
