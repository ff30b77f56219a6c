/*
 * Turns the errno of a failed open into a kind and a message for the user. describeOpenFailure()
 * tests the errno group by group and returns at the first match; what no group takes becomes
 * "other". Some branches look at the system again, at the holders, the map entry or the device's
 * group, so their text describes the state after the failure.
 */
#include "port/serial/open_failure.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "port/map/port_map.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// The group to join: the device's own, where that group may read and write it; otherwise
// dialout, the group of the serial ports.
std::string groupAdvice(const fs::path& device) {
  struct stat st {};
  std::string group = "dialout";
  const mode_t groupUse = S_IRGRP | S_IWGRP;
  // Group 0 is passed over, and so is a group that lacks read or write: mode 0640 keeps dialout,
  // 0660 takes the device's own group.
  if (::stat(device.c_str(), &st) == 0 && st.st_gid != 0 && (st.st_mode & groupUse) == groupUse) {
    if (const ::group* g = ::getgrgid(st.st_gid)) group = g->gr_name;
  }
  return fill(_("the user {1} may need to be in the {2} group (sudo adduser {1} {2}, then log "
                "in again)"),
              {userName(), group});
}

}  // namespace

std::string portLabel(const std::string& port, const std::string& device) {
  if (port.empty()) return device;
  return device.empty() ? port : port + " (" + device + ")";
}

OpenFailure describeOpenFailure(int e, const std::string& what, const fs::path& device) {
  OpenFailure f;
  f.sysErrno = e;
  f.device = device.string();
  if (e == EBUSY || e == EWOULDBLOCK) {
    f.kind = "held";
    // Kept in f.holders, so that the message and the list name the same programs.
    f.holders = findPortHolders(device);
    f.message = fill(_("{1} is held by another program: {2}"), {what, heldByText(f.holders, e)});
    return f;
  }
  if (e == ENOENT) {
    f.kind = "missing";
    std::error_code ec;
    // symlink_status() looks at the entry itself; status() would follow a dangling link and report
    // it as not found.
    if (fs::is_symlink(fs::symlink_status(device, ec))) {
      f.message = fill(_("{1}: the device map entry {2} points to {3}, which does not exist"),
                       {what, device.string(), fs::read_symlink(device, ec).string()});
    } else {
      f.message = fill(_("{1}: no such device"), {what});
    }
    return f;
  }
  if (e == ENODEV || e == ENXIO) {
    f.kind = "gone";
    f.message = fill(_("{1}: the device is gone ({2})"), {what, errnoText(e)});
    return f;
  }
  if (e == ESTALE) {  // the port layer's word for a simulator's leftover entry
    f.kind = "leftover";
    const auto sim = simulatorEntry(device.parent_path(), device.filename().string());
    f.message = what + ": " +
                (sim ? simulatorLeftoverText(device, *sim)
                     : fill(_("the device map entry {1} was left by a gateway simulator "
                              "that has ended"),
                            {device.string()}));
    return f;
  }
  if (e == EACCES || e == EPERM) {
    f.kind = "forbidden";
    f.message = what + ": " + errnoText(e) + "; " + groupAdvice(device);
    return f;
  }
  if (e == ENOTTY) {
    f.kind = "not-a-tty";
    f.message = fill(_("{1}: not a serial port (terminal) device"), {what});
    return f;
  }
  f.kind = "other";
  f.message = what + ": " + errnoText(e);
  // EIO keeps the kind "other"; only its message gains this hint, after the system's own text.
  if (e == EIO) f.message += _("; the port does not answer, as a port without a UART behind it");
  return f;
}

}  // namespace brovik
