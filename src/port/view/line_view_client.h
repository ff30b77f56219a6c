#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "link/state/line_view.h"
#include "port/map/program_identity.h"

namespace brovik {

// The view of the line read from the window that serves it, and who served it.
struct FetchedLineView {
  enum class Outcome {
    Answered,    // a record came and reads well
    NoDevice,    // the path is no character device (missing, or something else)
    NoWindow,    // nothing listens on the device's name
    NotProgram,  // the process that listens on it does not run the brovik program: no
                 // window, whatever it would say (nothing is read from it)
    Unanswered,  // the server closed without a record: it does not answer this user
    TimedOut,    // no whole record within the time (a stalled or stopped window)
    Malformed,   // what came is no record, or it is one of another device
    Failed,      // the socket could not be used
  };
  Outcome outcome = Outcome::Failed;
  std::string detail;  // what went wrong, for texts
  std::string name;    // "@brovik/line/188:0"
  LineView view;       // Answered

  // The process that the view came from: the sender of the record, as the kernel vouches
  // for it at the time of sending (SCM_CREDENTIALS); until a record comes, the one that
  // listens on the name (SO_PEERCRED, which names whoever called listen(), even after
  // that process has gone and its number was given to another).
  pid_t pid = 0;
  uid_t uid = 0;
  // It holds the lock on the device that the port layer takes when it opens a port.
  bool holdsLock = false;
  // How it was found to run the brovik program (programBasis), or None.
  ProgramBasis basis = ProgramBasis::None;
  // Its executable is hidden from this user (another user's process): its user alone may
  // vouch for it where the reader names the users whose windows count.
  bool exeHidden = false;
  std::string command;  // its process name

  // A view to go by: answered by the process that holds the port's lock and runs the
  // brovik program. A window that holds no port (idle, its open failed) holds no lock:
  // such a view is answered but never verified.
  bool verified() const {
    return outcome == Outcome::Answered && holdsLock && basis != ProgramBasis::None;
  }
};

// Reads the view of the line that a window offers for device (a path; links are
// followed): connects to the name of the device and looks at the process that listens on
// it (its pid from the socket, the lock on the device from procRoot/locks, the program it
// runs by programBasis against program, the brovik program's file); one that does not run
// the program, and whose executable this user may see, is left unread (NotProgram). Otherwise reads
// at most kLineViewMaxBytes + 1 bytes with the sender's credentials, which must name one process,
// parses them and looks at their sender as at the listener. Gives up after timeout in all, or as
// soon as cancelFd (a signal pipe, -1 for none) is readable. Never blocks beyond that; the caller's
// signals are left alone.
FetchedLineView fetchLineView(const std::filesystem::path& device,
                              std::chrono::milliseconds timeout,
                              const std::filesystem::path& program, int cancelFd = -1,
                              const std::filesystem::path& procRoot = "/proc");

// The program name beside the running one: <folder of /proc/self/exe>/<name>, as the
// build and the installed package put brovik next to brovik-line.
std::filesystem::path programBeside(std::string_view name);

}  // namespace brovik
