#pragma once

namespace brovik {

// The stop signals: Ctrl-C, kill's default and a closed terminal or ended session.
// installStopSignals() catches SIGINT, SIGTERM and SIGHUP with a handler that only writes
// the signal's number as one byte into a non-blocking pipe (errno kept, SA_RESTART), so
// that the program acts on it at a point of its own choosing: it watches
// stopSignalFd() with poll() or a socket notifier and calls takeStopSignal().
// Installed once per process; a second call does nothing and succeeds. False (errno
// set) when the pipe or a handler cannot be set up.
bool installStopSignals();

// The end of the pipe to watch for readability; -1 before installStopSignals().
int stopSignalFd();

// Empties the pipe. The number of the first signal that arrived since the last call, or
// 0 when none did.
int takeStopSignal();

// SIGPIPE and SIGXFSZ ignored: a write to a pipe without a reader or past the file-size
// limit then fails with EPIPE or EFBIG instead of ending the program.
void ignoreWriteSignals();

}  // namespace brovik
