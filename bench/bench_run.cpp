// bench_run: runs a command and reports, for the bench, when its window was mapped, its
// CPU time and memory at moments the caller marks, and its resource use at exit.
// See kUsage for the command line and the report.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Starts a command in a forked child and stays in one poll loop until it ends, turning window,
// stdin and exit events into report lines. launch() gives back the child's pid and its exec time,
// and every time reported later is counted from that stamp. The loop waits on three descriptors: a
// pidfd for the exit, stdin for requests and the X connection for the first map. The child is
// reaped only after the loop, so its pid cannot pass to another process while marks are still read
// by pid.
constexpr int kExitRan = 0;
constexpr int kExitCannotRun = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: bench_run [--map] [--output FILE] [--] COMMAND [ARG...]\n"
    "Runs COMMAND (its stdin /dev/null; its stdout and stderr to FILE with --output) and\n"
    "reports on stdout, a line each:\n"
    "  pid PID\n"
    "  mapped MS WINDOW      (--map) milliseconds from the exec to the MapNotify of the\n"
    "                        command's first top-level window, as a client selecting\n"
    "                        SubstructureNotify on the root window of $DISPLAY receives\n"
    "                        it (no window manager); WINDOW in hexadecimal\n"
    "  mark LABEL MS CPU_US RSS_KIB\n"
    "                        for each line \"mark LABEL\" read on stdin: milliseconds since\n"
    "                        the exec, the command's CPU time so far (user and system, all\n"
    "                        threads, microseconds) and its VmRSS\n"
    "  exit CODE MS CPU_US MAXRSS_KIB\n"
    "                        at its end, from wait4(): the exit code (128+N for signal N),\n"
    "                        the run's length and its whole CPU time and peak memory\n"
    "Times are on CLOCK_MONOTONIC.\n"
    "Exit status: 0 the command ran (whatever its own exit code), 1 it could not be run,\n"
    "2 bad usage or no display for --map.\n";

using Micros = std::int64_t;

// Whole microseconds, the rest cut off: 2 s and 345678 ns give 2000345. Parent and child read the
// same clock, so a stamp taken in one can be subtracted in the other.
Micros monotonicMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Micros>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

double millisSince(Micros start) {
  return static_cast<double>(monotonicMicros() - start) / 1000.0;
}

// The attribute lets the compiler check the arguments against the format. Each call flushes,
// because stdout into a pipe is block buffered and a caller waiting for a line would not see it.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// The process's CPU time so far, all threads, from its CPU-time clock.
Micros cpuMicros(pid_t pid) {
  // The clock is looked up anew for each mark; -1 stands in the report when either call fails.
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<Micros>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Reads the first word of each line and skips the rest until the wanted key turns up. The result
// is -1 when there is no such line, as for a process that has ended but is not yet reaped.
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

// The process that owns a window, from _NET_WM_PID; 0 when the window does not say.
long windowPid(Display* display, Window window) {
  // With True the atom is only looked up, not created; None means no client has ever named it, so
  // no window can carry the property.
  const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", True);
  if (netWmPid == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items == 1) {
    // Xlib hands back 32-bit properties as an array of long, even where long has 64 bits, hence
    // the cast to long and not to a 32-bit type.
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// Xlib's default handler ends the process on a protocol error, which would lose the whole report.
int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;  // a window may be gone before its property is read
}

struct Launch {
  pid_t pid = -1;
  Micros execAt = 0;
};

// In the child: stdin from /dev/null, stdout and stderr to output when given.
bool redirect(const char* output) {
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) return false;
  if (output == nullptr) return true;
  const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The order matters: dup2 onto stdout and stderr shares one open file, so both streams write at
  // a common offset and do not overwrite each other.
  return out >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(out, STDERR_FILENO) >= 0;
}

// Forks and execs argv. The child stamps the moment just before its exec and sends it
// through a close-on-exec pipe, followed by errno if the exec fails.
bool launch(char** argv, const char* output, Launch& out) {
  int pipeFds[2];
  // Close-on-exec makes a successful exec close the child's write end, and that end of file tells
  // the parent that the exec worked.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (!redirect(output)) {
      // Saved first, as the writes below may change errno. The zero stamp keeps the error at the
      // same offset as after a failed exec.
      const int e = errno;
      const Micros none = 0;
      [[maybe_unused]] const ssize_t n1 = ::write(pipeFds[1], &none, sizeof none);
      [[maybe_unused]] const ssize_t n2 = ::write(pipeFds[1], &e, sizeof e);
      ::_exit(127);
    }
    // Sent before the exec, since nothing of this program runs in the child after it succeeds.
    const Micros at = monotonicMicros();
    if (::write(pipeFds[1], &at, sizeof at) != sizeof at) ::_exit(127);
    ::execvp(argv[0], argv);
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Room for the longest message. With an 8-byte stamp and a 4-byte int, 8 bytes mean the exec
  // worked and 12 mean it failed. The parent's own write end must be closed by now, or the read
  // would never meet the end of file.
  unsigned char buffer[sizeof(Micros) + sizeof(int)];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer + got, sizeof buffer - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeFds[0]);
  if (got != sizeof(Micros)) {
    int e = 0;
    if (got == sizeof buffer) std::memcpy(&e, buffer + sizeof(Micros), sizeof e);
    std::fprintf(stderr, "bench_run: cannot run %s: %s\n", argv[0], std::strerror(e));
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  std::memcpy(&out.execAt, buffer, sizeof(Micros));
  out.pid = pid;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool map = false;
  const char* output = nullptr;
  int first = 1;
  // Options end at the first word without leading dashes, so "--map ls --help" passes --help on to
  // ls. A command that itself starts with dashes needs "--" before it.
  for (; first < argc; ++first) {
    const std::string arg = argv[first];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitRan;
    }
    if (arg == "--version") {
      std::printf("bench_run (brovik) %s\n", BROVIK_VERSION);
      return kExitRan;
    }
    if (arg == "--map") {
      map = true;
    } else if (arg == "--output") {
      if (first + 1 >= argc) {
        std::fprintf(stderr, "bench_run: --output needs a value\n%s", kUsage);
        return kExitUsage;
      }
      output = argv[++first];
    } else if (arg == "--") {
      ++first;
      break;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "bench_run: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "bench_run: no command\n%s", kUsage);
    return kExitUsage;
  }

  // The observer selects the root window's substructure before the command exists, so
  // that no map can slip past it.
  Display* display = nullptr;
  Window root = None;
  if (map) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      std::fprintf(stderr, "bench_run: cannot open display \"%s\"\n", XDisplayName(nullptr));
      return kExitUsage;
    }
    XSetErrorHandler(ignoreXErrors);
    root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    // XSelectInput only queues its request; the round trip makes sure the server has acted on it
    // before the command starts.
    XSync(display, False);
  }
  ::signal(SIGPIPE, SIG_IGN);

  Launch child;
  if (!launch(argv + first, output, child)) return kExitCannotRun;
  say("pid %d\n", static_cast<int>(child.pid));
  // A pidfd becomes readable when the process ends, so the exit can be awaited in the same poll as
  // the other events. A child that has already ended still has its pid here, as it is not reaped.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (exited < 0) {
    std::fprintf(stderr, "bench_run: pidfd_open: %s\n", std::strerror(errno));
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return kExitCannotRun;
  }

  bool mapped = false;
  bool stdinOpen = true;
  std::string input;
  for (;;) {
    // poll skips negative descriptors and sets their revents to 0. This drops stdin after its end,
    // which would otherwise wake the loop without pause, and the display once the map is reported.
    pollfd fds[3] = {
        {exited, POLLIN, 0},
        {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
        {display != nullptr && !mapped ? ConnectionNumber(display) : -1, POLLIN, 0},
    };
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      // One wakeup can bring several events into Xlib's queue, where poll no longer sees them, so
      // the queue is emptied here.
      while (!mapped && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // Override-redirect windows, such as menus and tooltips, do not count as the top-level
        // window.
        if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect)
          continue;
        const long owner = windowPid(display, event.xmap.window);
        // A window of another process is passed over, but one that names no owner is taken as the
        // command's.
        if (owner != 0 && owner != child.pid) continue;
        mapped = true;
        say("mapped %.3f 0x%lx\n", millisSince(child.execAt), event.xmap.window);
      }
    }
    if (fds[1].revents != 0) {
      char buffer[512];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // The end of stdin only stops the marks; the command is still awaited.
        stdinOpen = false;
      } else {
        input.append(buffer, static_cast<std::size_t>(n));
      }
      // A read may end inside a line: of "mark a\nmar" the first line is answered and "mar" waits
      // for its rest.
      for (std::size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
        const std::string line = input.substr(0, nl);
        if (line.starts_with("mark ")) {
          say("mark %s %.3f %lld %ld\n", line.substr(5).c_str(), millisSince(child.execAt),
              static_cast<long long>(cpuMicros(child.pid)), residentKib(child.pid));
        } else if (!line.empty()) {
          std::fprintf(stderr, "bench_run: unknown request \"%s\"\n", line.c_str());
        }
      }
    }
    // Looked at last, so that maps and marks that arrived in the same round are still reported
    // before the exit.
    if (fds[0].revents != 0) break;
  }

  int status = 0;
  rusage usage{};
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double ms = millisSince(child.execAt);
  // A command killed by signal 9 is reported as 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Seconds and microseconds are summed apart: 1.2 s user and 0.05 s system give 1000000 + 250000
  // = 1250000.
  const Micros cpu =
      (static_cast<Micros>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  say("exit %d %.3f %lld %ld\n", code, ms, static_cast<long long>(cpu), usage.ru_maxrss);
  if (display != nullptr) XCloseDisplay(display);
  return kExitRan;
}
