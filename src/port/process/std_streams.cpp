#include "port/process/std_streams.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "port/process/diagnostics.h"
#include "port/process/language.h"

namespace brovik {

void ensureStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number: this one, the lower ones being open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void reportWriteError(int error) {
  diagnose(error != 0 ? fill(_("write error: {1}"), {errnoText(error)})
                      : std::string(_("write error")));
}

bool closeStandardOutput() {
  const bool somePending = ::__fpending(stdout) != 0;
  const bool failedEarlier = std::ferror(stdout) != 0;
  errno = 0;
  const bool closeFailed = std::fclose(stdout) != 0;
  const int error = errno;
  // EBADF with nothing to write: the output was closed from the start, and unused.
  if (!failedEarlier && (!closeFailed || (!somePending && error == EBADF))) return true;
  reportWriteError(closeFailed ? error : 0);
  return false;
}

int exitAfterOutput(int code, int failureCode) {
  return closeStandardOutput() ? code : failureCode;
}

}  // namespace brovik
