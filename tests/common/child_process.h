#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/english_environment.h"

extern char** environ;

namespace brovik::testing {

// A process id that belongs to no process: a child that has been reaped.
inline pid_t goneProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Waits for what must happen: wide, so that busy machines and sanitizer builds pass.
inline constexpr std::chrono::seconds kChildWait{10};

// Milliseconds until end, at least 0.
inline int remainingMs(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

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

// A program run as a child process in the environment of the test with English messages
// (or in the environment given), standard input from /dev/null, its stdout read line by
// line.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               std::vector<std::string> environment = brovik::test::englishEnvironment()) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> envp = brovik::test::environmentVector(environment);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  virtual ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of stdout, after those already returned, that contains text.
  std::optional<std::string> waitFor(const std::string& text,
                                     std::chrono::milliseconds wait = kChildWait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_].find(text) != std::string::npos) return lines_[next_++];
      }
      if (eof_ || !readSome(out_, outPartial_, remainingMs(end), &lines_)) return std::nullopt;
    }
  }

  // Reads stdout until the program closes it or wait is over; true when it was closed.
  bool readToEnd(std::chrono::milliseconds wait = kChildWait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!eof_ && std::chrono::steady_clock::now() < end) {
      readSome(out_, outPartial_, remainingMs(end), &lines_);
    }
    return eof_;
  }

  // Every line of stdout so far.
  std::string transcript() {
    while (!eof_ && readSome(out_, outPartial_, 0, &lines_)) {
    }
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or nullopt when it is still running after wait (or was killed).
  std::optional<int> exitCode(std::chrono::milliseconds wait = kChildWait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_)
        status_ = status;
      else if (std::chrono::steady_clock::now() >= end)
        return std::nullopt;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // All of stderr; call once the process has ended.
  std::string errors() {
    std::string text;
    while (readSome(err_, text, 1000, nullptr)) {
    }
    return text;
  }

  // User plus system CPU time in clock ticks.
  long cpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return ticks;
  }

 private:
  // Reads what is there within timeoutMs; into lines when given, else appended to
  // partial. False at end of file or when nothing came.
  bool readSome(int fd, std::string& partial, int timeoutMs, std::vector<std::string>* lines) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (lines) eof_ = true;
      return false;
    }
    partial.append(buffer, static_cast<std::size_t>(n));
    if (lines) {
      for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        lines->push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outPartial_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  bool eof_ = false;
  std::optional<int> status_;
};

// What a program that has run to its end did.
struct ProgramRun {
  std::optional<int> exitCode;  // nullopt when it did not end by itself within the wait
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after wait) and collects its output.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds wait = kChildWait) {
  ChildProcess child(program, args);
  ProgramRun run;
  const auto end = std::chrono::steady_clock::now() + wait;
  child.readToEnd(wait);
  run.exitCode = child.exitCode(std::chrono::milliseconds(remainingMs(end)));
  run.out = child.transcript();
  run.err = run.exitCode ? child.errors() : std::string();
  return run;
}

// What the child of a HelperProcess tells its parent through, once: whether it is set up.
class ReadyPipe {
 public:
  explicit ReadyPipe(int fd) : fd_(fd) {}
  // The pipe's own descriptor: a child that closes what it inherited leaves this one open.
  int fd() const { return fd_; }
  void tell(bool ready) const {
    const char word = ready ? '1' : '0';
    [[maybe_unused]] const ssize_t n = ::write(fd_, &word, 1);
  }

 private:
  int fd_;
};

// A process forked from the test to stand for another program: body runs in the child,
// sets up what it stands for, tells the parent through the pipe whether that worked, and
// then keeps it (a body that returns ends the child). The constructor returns once the
// child has told, or ended; the child is killed when the object goes, or when the test
// process ends.
class HelperProcess {
 public:
  explicit HelperProcess(const std::function<void(const ReadyPipe&)>& body) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body(ReadyPipe(ready[1]));
      ::_exit(0);
    }
    ::close(ready[1]);
    char word = '0';
    ready_ = ::read(ready[0], &word, 1) == 1 && word == '1';
    ::close(ready[0]);
  }
  ~HelperProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace brovik::testing
