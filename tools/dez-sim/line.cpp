#include "line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/serial/posix_port.h"
#include "trace.h"

namespace brovik::sim {

// A new pseudo-terminal, raw, at 4800 baud. This process keeps the slave open for the
// whole run: the master then never hangs up while the program has the port closed, and
// when the program closes it the run can do what the last close of a real port does:
// drop the exclusive-use mark the program set (TIOCEXCL survives on a pseudo-terminal
// while any descriptor is open, and would refuse the program's next open) and discard
// received bytes that nobody read.
bool openPty(Line& line, std::string& error) {
  line.pty = true;
  line.port.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!line.port) {
    error = fill(_("cannot create a pseudo-terminal: {1}"), {errnoText(errno)});
    return false;
  }
  char name[128];
  if (::grantpt(line.port.get()) != 0 || ::unlockpt(line.port.get()) != 0 ||
      ::ptsname_r(line.port.get(), name, sizeof name) != 0) {
    error = fill(_("cannot set up the pseudo-terminal: {1}"), {errnoText(errno)});
    return false;
  }
  line.slavePath = name;
  ::fcntl(line.port.get(), F_SETFL, ::fcntl(line.port.get(), F_GETFL) | O_NONBLOCK);
  line.keeper.reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios settings{};
  if (!line.keeper || ::tcgetattr(line.keeper.get(), &settings) != 0) {
    error = fill(_("cannot open {1}: {2}"), {line.slavePath, errnoText(errno)});
    return false;
  }
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, B4800);
  ::cfsetospeed(&settings, B4800);
  if (::tcsetattr(line.keeper.get(), TCSANOW, &settings) != 0) {
    error = fill(_("cannot make {1} raw: {2}"), {line.slavePath, errnoText(errno)});
    return false;
  }
  line.watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!line.watch || ::inotify_add_watch(line.watch.get(), name, IN_OPEN | IN_CLOSE) < 0) {
    diagnose(fill(_("cannot watch {1} ({2}); a reopen may find stale bytes"),
                  {line.slavePath, errnoText(errno)}));
    line.watch.reset();
  }
  return true;
}

bool openElsewhere(const Line& line) {
  namespace fs = std::filesystem;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end;
       process.increment(ec)) {
    const std::string pid = process->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    std::error_code fdError;
    for (fs::directory_iterator fd(process->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
         fd.increment(fdError)) {
      char target[256];
      const ssize_t n = ::readlink(fd->path().c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == line.slavePath) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// A tty without a line of its own, such as a USB serial gadget's end (ttyGS*), whose line
// coding the USB host side chooses: its driver keeps the hardware settings it had
// (before) whatever it is given, and takes the rest, raw mode among them. The bytes pass
// all the same; the far end's settings are the line's.
bool keepsItsOwnLine(int fd, const termios& before, const std::string& path) {
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return false;
  const bool raw = (now.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (now.c_oflag & OPOST) == 0;
  if (!raw || now.c_cflag != before.c_cflag || ::cfgetispeed(&now) != ::cfgetispeed(&before) ||
      ::cfgetospeed(&now) != ::cfgetospeed(&before)) {
    return false;
  }
  diagnose(fill(_("{1} keeps its own line settings (a tty without a line of its own, such as "
                  "a USB gadget's): the far end's are the line's"),
                {path}));
  return true;
}

}  // namespace

bool openDevice(Line& line, PosixPortLayer& layer, const std::string& path, std::string& error) {
  OpenFailure failed;
  line.port.reset(layer.openDevice(path, path, failed));
  if (!line.port) {
    error = failed.message;  // with the holder of a held port
    return false;
  }
  // As the program sets its port: the port layer knows what a device reads back (a
  // pseudo-terminal at 4800 8E2 already keeps no parity bits, and the C library then
  // reports EINVAL although the settings were taken).
  termios current{};
  ::tcgetattr(line.port.get(), &current);
  if (!layer.applyLineSettings(line.port.get(), failed)) {
    // Said once: in the error below, or as the note that the device keeps its own line.
    if (!keepsItsOwnLine(line.port.get(), current, path)) {
      error = fill(_("cannot set 4800 8E2 on {1}: {2}"), {path, errnoText(failed.sysErrno)});
      closeDevice(line, layer);
      return false;
    }
  }
  // Bytes left in the port from before: this process holds it alone now.
  ::tcflush(line.port.get(), TCIOFLUSH);
  return true;
}

void closeDevice(Line& line, PosixPortLayer& layer) {
  if (line.port) layer.close(line.port.release());
}

bool connectSocket(Line& line, const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = fill(_("the socket path {1} is too long"), {path});
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  line.port.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!line.port) {
    error = fill(_("cannot create a socket: {1}"), {errnoText(errno)});
    return false;
  }
  int r;
  do {
    r = ::connect(line.port.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    error = fill(_("cannot connect to {1}: {2}"), {path, errnoText(errno)});
    return false;
  }
  ::fcntl(line.port.get(), F_SETFL, ::fcntl(line.port.get(), F_GETFL) | O_NONBLOCK);
  return true;
}

}  // namespace brovik::sim
