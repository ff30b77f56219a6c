/*
 * Turns each reason why a check cannot have its port into the CheckError that the report carries:
 * a kind, a message, a state and, for a failed open, the holders. A device that is missing or gone
 * gives Critical, and the other failures stay Unknown.
 */
#include "check_open.h"

#include <sys/stat.h>

#include <cerrno>

#include "port/map/port_map.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/user_dirs.h"
#include "serial_tree.h"

namespace brovik::line {

namespace fs = std::filesystem;

CheckError openError(OpenFailure o, const PortLabel& label, const fs::path& device) {
  CheckError f{o.kind, o.message, CheckState::Unknown, std::move(o.holders)};
  if (f.kind == "missing" || f.kind == "gone") f.state = CheckState::Critical;
  // The state is already set from the open's own kind, so the closer kind and words leave it as it
  // was.
  if (o.sysErrno == EIO && isPortWithoutUart(FsRoots{}, device)) {
    f.kind = "no-uart";
    f.message = fill(_("{1}: {2}: the port is there, but no UART answers at it"),
                     {label.text(), noUartText()});
  }
  return f;
}

std::optional<CheckError> unreadablePortMap(const std::string& port, const fs::path& configDir) {
  if (configDir.empty()) return std::nullopt;
  const fs::path dir = portMapDir(configDir);
  struct stat st {};
  // lstat looks at the entry itself, so a link counts as readable wherever it leads. ENOENT and
  // ENOTDIR mean that there is no entry; another errno, such as EACCES, is told.
  if (::lstat((dir / port).c_str(), &st) == 0 || errno == ENOENT || errno == ENOTDIR)
    return std::nullopt;
  // Kept at once, as the calls that build the message may change errno.
  const int e = errno;
  CheckError f;
  f.kind = "port-map";
  f.message = fill(_("{1}: the port map {2} cannot be read by the user {3}: {4} (HOME is {5}; "
                     "run the check with the user's own HOME, or name the device with --device)"),
                   {port, dir.string(), userName(), errnoText(e), homeDir().string()});
  return f;
}

CheckError noViewError(const PortLabel& label, const fs::path& device) {
  struct stat st {};
  // stat follows links, so a stable name whose target has vanished counts as a failure here.
  if (::stat(device.c_str(), &st) != 0) {
    OpenFailure o = brovik::describeOpenFailure(errno, label.text(), device);
    CheckError f{o.kind, o.message, CheckState::Unknown, {}};
    if (f.kind == "missing" || f.kind == "gone") f.state = CheckState::Critical;
    return f;
  }
  return {"no-view",
          fill(_("{1}: no brovik window offers a view of the line, and --view-only keeps the "
                 "check from opening the port"),
               {label.text()}),
          CheckState::Unknown,
          {}};
}

}  // namespace brovik::line
