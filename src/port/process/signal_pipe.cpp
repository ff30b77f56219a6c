/*
 * Turns stop signals into bytes on a pipe, so that ordinary code can wait for them. The handler
 * writes to pipeWrite and takeStopSignal() drains pipeRead; nothing here closes either end.
 */
#include "port/process/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace brovik {
namespace {

int pipeRead = -1;
volatile sig_atomic_t pipeWrite = -1;

extern "C" void onStopSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(pipeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

bool installStopSignals() {
  if (pipeRead >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Both ends are stored before the first sigaction(), so the handler finds a valid descriptor
  // whenever it runs.
  pipeRead = fds[0];
  pipeWrite = fds[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) return false;
  }
  return true;
}

int stopSignalFd() {
  return pipeRead;
}

int takeStopSignal() {
  if (pipeRead < 0) return 0;
  int first = 0;
  unsigned char bytes[64];
  ssize_t n;
  // Reads on until the empty non-blocking pipe fails with EAGAIN. SIGTERM followed by SIGINT
  // returns 15, and the later byte is dropped.
  while ((n = ::read(pipeRead, bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && first == 0) first = bytes[0];
  }
  return first;
}

void ignoreWriteSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace brovik
