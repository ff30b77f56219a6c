#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace brovik::testing {

// How a child process ended.
struct ChildEnd {
  bool timedOut = false;  // still running at the time limit, then killed
  int exitCode = -1;      // -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, 0 when none did
};

// Runs body in a child process and waits for it at most timeout; a child still running
// then is killed. The child's result is body's return value.
inline ChildEnd runChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) ::_exit(body());
  ChildEnd end;
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + timeout;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      end.timedOut = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace brovik::testing
