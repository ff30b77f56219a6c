/*
 * Finds out what COM1 to COM8 lead to and tells it as a text table or as a JSON document. Both
 * outputs take the same path: findSerialDevices reads the devices, listPorts resolves the ports
 * against them, and sharedDeviceNotes adds remarks on devices and adapters that collide. A
 * PortEntry points into the vector of devices, so that vector must outlive the entries and must
 * not change while they are in use. Ports and devices are looked at with stat and access and are
 * not opened.
 */
#include "ports.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "json.h"
#include "port/map/port_map.h"
#include "port/process/language.h"
#include "port/serial/line_status.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

// A group without an entry in the group database is shown by its number.
std::string groupName(gid_t gid) {
  if (const ::group* g = ::getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

// The groups of this session, and those the group database gives the user (which a
// session started before the user was added lacks).
bool sessionHasGroup(gid_t gid) {
  // The effective group is compared by itself, because getgroups need not include it in its list.
  if (::getegid() == gid) return true;
  // A size of 0 asks getgroups for the number of groups without writing any; the second call then
  // fills a vector of that size.
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0 && ::getgroups(count, groups.data()) < 0) return false;
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool databaseHasGroup(gid_t gid) {
  const ::passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return false;
  // A first guess. When the user has more groups, getgrouplist fails and puts the number it needs
  // in count, so the second call has room for them all.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return false;
  }
  // count now holds the number of groups found. Without the cut, the unused zeros at the end of
  // the vector would pass for group 0.
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string yesNo(bool value) {
  return value ? _("yes") : _("no");
}

// What a map entry that is no symbolic link is.
std::string entryKind(const fs::path& entry) {
  struct stat st {};
  // lstat looks at the entry itself and does not follow it.
  if (::lstat(entry.c_str(), &st) != 0) return _("an entry that cannot be looked at");
  if (S_ISDIR(st.st_mode)) return _("a folder");
  if (S_ISREG(st.st_mode)) return _("a regular file");
  return _("no symbolic link");
}

// The columns a UTF-8 text takes (one for each character: the table's words are of
// alphabets without wide characters).
std::size_t columnsOf(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is two bytes but one
  // column.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// text filled up with spaces to width columns.
std::string padded(std::string text, std::size_t width) {
  const std::size_t columns = columnsOf(text);
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

// The head of the table of ports, and the widths of its first five columns: each as
// wide as its head and the spaces after it (heads stand two spaces apart).
struct Columns {
  std::string head;
  std::vector<std::size_t> widths;
};

Columns tableColumns() {
  Columns c;
  // TRANSLATORS: the heads of the columns of "brovik-line ports", two spaces apart; the
  // words under a head ("yes", "no", "-") are as wide as it or narrower.
  c.head = _("PORT  EXISTS  TTY  SERIAL  OPEN  LEADS TO");
  // Each width runs from the start of one head to the start of the next. In the English line the
  // first gap is at 4 and EXISTS starts at 6, so PORT gets 6 columns; the others get 8, 5, 8 and
  // 6. A single space, as in "LEADS TO", does not end a head.
  std::size_t start = 0;
  while (c.widths.size() < 5) {
    const std::size_t gap = c.head.find("  ", start);
    if (gap == std::string::npos) break;
    std::size_t next = gap;
    while (next < c.head.size() && c.head[next] == ' ') ++next;
    c.widths.push_back(columnsOf(std::string_view(c.head).substr(start, next - start)));
    start = next;
  }
  // A translated line with fewer gaps gives fewer widths. portsReport indexes five of them, so the
  // rest are filled in with 1.
  c.widths.resize(5, 1);
  return c;
}

// "COM3 and COM4", "COM3, COM4 and COM5".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? _(" and ") : ", ") + names[i];
  }
  return text;
}

// Ports that lead to one device, and adapters that share one by-id name.
std::string sharedDeviceNotes(const std::vector<PortEntry>& ports,
                              const std::vector<SerialDevice>& devices) {
  std::string out;
  // Keyed by the node of the serial device where one is known, so that two different paths to the
  // same device number fall together. Other character devices are keyed by the path at the end of
  // their links.
  std::map<fs::path, std::vector<std::string>> portsOf;
  for (const PortEntry& p : ports) {
    if (p.exists && p.charDevice) {
      portsOf[p.serial ? p.serial->node : p.device].push_back(comName(p.number));
    }
  }
  for (const auto& [device, names] : portsOf) {
    if (names.size() > 1) {
      out += fill(_("{1} lead to one device, {2}"), {listed(names), device.string()}) + "\n";
    }
  }
  std::set<std::string> told;
  for (const SerialDevice& d : devices) {
    // The first device of a group writes the note and names the others in it. Their names go into
    // told, so the group is not noted again when the loop reaches them.
    const std::vector<const SerialDevice*> others = sameByIdName(devices, d);
    if (others.empty() || told.contains(d.name)) continue;
    std::vector<std::string> names = {d.node.string()};
    for (const SerialDevice* other : others) {
      names.push_back(other->node.string());
      told.insert(other->name);
    }
    out += fill(d.serial.empty()
                    ? _("{1} have no serial number: their by-id name leads to only one of them, "
                        "whichever came last; map them by their by-path names")
                    : _("{1} have the same serial number ({2}): their by-id name leads to only "
                        "one of them, whichever came last; map them by their by-path names"),
                {listed(names), d.serial}) +
           "\n";
  }
  return out;
}

}  // namespace

std::string accessProblem(const fs::path& hostPath) {
  // access() asks the system itself, with the real user and group IDs, so the answer covers more
  // than the mode bits. The code below only looks for the reason of a refusal.
  if (::access(hostPath.c_str(), R_OK | W_OK) == 0) return {};
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) return _("cannot be looked at");
  const std::string group = groupName(st.st_gid);
  // Joining the group is advised only if the group may both read and write; with one of the two
  // bits missing it would not help.
  const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (groupMayUse && !sessionHasGroup(st.st_gid)) {
    // The database is asked after the session: a user it lists in the group, while the session
    // lacks it, needs a new login and not another adduser.
    if (databaseHasGroup(st.st_gid)) {
      return fill(_("the user is in the {1} group, but this session started before that: log "
                    "in again"),
                  {group});
    }
    return fill(_("for the {1} group, which the user is not in: sudo adduser $USER {1}, then log "
                  "in again"),
                {group});
  }
  // The mask leaves at most four octal digits, such as "0660", which fit the buffer with their end
  // mark.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const ::passwd* owner = ::getpwuid(st.st_uid);
  return fill(_("mode {1}, owner {2}, group {3}"),
              {mode, owner ? owner->pw_name : std::to_string(st.st_uid), group});
}

// Each entry is built in a fixed order: the resolver's answer, the host path at the end of the
// links, its stat, then the kind of device and the access. Later fields rest on earlier ones;
// those about the device keep their defaults when it does not exist.
std::vector<PortEntry> listPorts(const FsRoots& roots, const fs::path& configDir,
                                 const std::vector<SerialDevice>& devices) {
  std::vector<PortEntry> ports;
  for (int n = kFirstComNumber; n <= kLastComNumber; ++n) {
    PortEntry p;
    p.number = n;
    // The same resolver as the open's: the entry, whatever it is, or the default device.
    const PortResolution resolved = resolvePort(comName(n), configDir);
    p.mapped = resolved.mapped;
    fs::path hostPath;
    if (p.mapped) {
      // With no link target, the entry itself is shown, and entryKind tells what it is.
      p.where = resolved.target.value_or(resolved.device);
      if (!resolved.target) p.entryKind = entryKind(resolved.device);
      // A map entry is already a host path, while the default device below is a logical one and
      // must go through host() first. In both cases resolve() sends absolute link targets through
      // the roots.
      hostPath = roots.resolve(resolved.device);
      const fs::path mapDir = portMapDir(configDir);
      if (const auto sim = simulatorEntry(mapDir, comName(n)); isSimulatorLeftover(sim)) {
        p.leftover = simulatorLeftoverText(resolved.device, *sim);
      }
    } else {
      p.where = resolved.device;
      hostPath = roots.resolve(roots.host(p.where));
    }
    // Back to the logical form, so that the output names /dev even when another root stands for
    // it.
    p.device = roots.logical(hostPath);
    struct stat st {};
    p.exists = ::stat(hostPath.c_str(), &st) == 0;
    // errno is read straight after the failed stat, before another call can change it. portsReport
    // uses it to tell a loop from a missing device.
    if (!p.exists) p.lookError = errno;
    if (p.exists) {
      p.charDevice = S_ISCHR(st.st_mode);
      if (p.charDevice) {
        // Matched by device number and not by name, so a node under another name still finds its
        // device.
        p.serial = deviceByNumber(devices, st.st_rdev);
        p.pseudoTerminal = p.serial == nullptr && isPseudoTerminalMajor(::major(st.st_rdev));
        p.tty = p.serial != nullptr || p.pseudoTerminal;
      }
      p.accessNote = accessProblem(hostPath);
      // A leftover entry counts as not openable even when the access check passes, because it no
      // longer leads to the port it names.
      p.mayOpen = p.accessNote.empty() && p.leftover.empty();
    }
    ports.push_back(p);
  }
  return ports;
}

// Collects the notes and the ports first and the devices after them, because a device lists the
// COM names that the loop over the ports gathers in mappedTo.
std::string portsJson(const FsRoots& roots, const fs::path& configDir) {
  const std::vector<SerialDevice> devices = findSerialDevices(roots);
  const std::vector<PortEntry> ports = listPorts(roots, configDir, devices);
  const auto strings = [](const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const fs::path& path : paths) texts.push_back(path.string());
    return jsonArray(texts);
  };

  std::vector<std::string> notes;
  std::vector<std::string> portItems;
  std::map<std::string, std::vector<std::string>> mappedTo;  // device name -> COM names
  for (const PortEntry& p : ports) {
    const std::string name = comName(p.number);
    if (p.mapped && p.serial) mappedTo[p.serial->name].push_back(name);
    JsonObject o;
    o.text("port", name).boolean("mapped", p.mapped).text("leads_to", p.where.string());
    o.text("device", p.device.string()).boolean("exists", p.exists);
    std::string kind;
    // The first case that fits gives the kind, so the order matters. A map entry that is a folder
    // exists and is no character device; tested later, it would be "not-a-device" and not
    // "broken-entry".
    if (!p.leftover.empty()) {
      kind = "simulator-leftover";
      notes.push_back(fill(_("{1}: {2}; brovik-line unmap {1} removes it"), {name, p.leftover}));
    } else if (!p.entryKind.empty()) {
      kind = "broken-entry";
    } else if (p.serial) {
      kind = p.real() ? "serial" : "no-uart";
    } else if (p.pseudoTerminal) {
      kind = "pseudo-terminal";
    } else if (p.exists && !p.charDevice) {
      kind = "not-a-device";
    } else if (!p.exists && p.mapped) {
      kind = "broken-entry";
    } else if (!p.exists) {
      kind = "missing";
    } else {
      // What is left is an existing character device that is neither a known serial device nor a
      // pseudo-terminal.
      kind = "other";
    }
    o.text("kind", kind);
    if (p.exists) {
      // For a device that does not exist these facts are unknown, so they are null and not false.
      o.boolean("tty", p.tty).boolean("serial", p.real()).boolean("may_open", p.mayOpen);
    } else {
      o.null("tty").null("serial").null("may_open");
    }
    o.optionalText("access", p.accessNote);
    o.optionalText("description", p.serial ? p.serial->description() : "");
    if (p.exists && !p.mayOpen && p.leftover.empty()) {
      notes.push_back(name + ": this user may not open " + p.device.string() + ": " + p.accessNote);
    }
    portItems.push_back(o.str());
  }
  const std::string shared = sharedDeviceNotes(ports, devices);
  // sharedDeviceNotes ends each note with a line break, so the cut at line breaks yields one array
  // item for each note and leaves nothing over.
  for (std::size_t start = 0, nl; (nl = shared.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    notes.push_back(shared.substr(start, nl - start));
  }

  std::vector<std::string> deviceItems;
  for (const SerialDevice& d : devices) {
    // The lookup adds an empty list for a device that no map entry leads to, so the reference is
    // valid either way.
    const std::vector<std::string>& named = mappedTo[d.name];
    JsonObject o;
    o.text("device", d.node.string()).text("name", d.name);
    // The first by-id link if there is one, else the node.
    o.text("path", (d.byId.empty() ? d.node : d.byId.front()).string());
    o.optionalText("by_id", d.byId.empty() ? "" : d.byId.front().string());
    o.raw("by_ids", strings(d.byId)).raw("by_paths", strings(d.byPath));
    o.text("driver", d.driver).text("description", d.description());
    o.boolean("real", d.real()).boolean("usb", d.usb);
    if (d.uartType) {
      o.text("uart", *d.uartType == 0 ? std::string(kNoUartText) : uartName(*d.uartType));
    } else {
      o.null("uart");
    }
    o.optionalText("vendor_id", d.vendorId).optionalText("product_id", d.productId);
    o.optionalText("serial_number", d.serial);
    o.optionalText("manufacturer", d.manufacturer).optionalText("product", d.product);
    const std::string host = roots.host(d.node).string();
    struct stat st {};
    // accessProblem also gives a text for a path it cannot stat, which would read as "may not
    // open"; hence the test for existence first.
    const bool exists = ::stat(host.c_str(), &st) == 0;
    if (exists) {
      o.boolean("may_open", accessProblem(host).empty());
    } else {
      o.null("may_open");
    }
    // "port" is the lowest COM name, since the ports were gathered in rising order.
    o.raw("ports", jsonArray(named)).optionalText("port", named.empty() ? "" : named.front());
    deviceItems.push_back(o.str());
  }

  JsonObject doc;
  doc.integer("format", kPortsJsonFormat);
  doc.optionalText("port_map", configDir.empty() ? "" : portMapDir(configDir).string());
  doc.raw("ports", jsonRawArray(portItems)).raw("devices", jsonRawArray(deviceItems));
  doc.raw("notes", jsonArray(notes));
  return doc.str();
}

// Writes the table, then the notes gathered on the way, then the devices that the table did not
// reach. Notes wait in a vector so that they do not break up the rows.
std::string portsReport(const FsRoots& roots, const fs::path& configDir) {
  const std::vector<SerialDevice> devices = findSerialDevices(roots);
  const std::vector<PortEntry> ports = listPorts(roots, configDir, devices);

  std::string out =
      fill(_("Port map: {1}"), {configDir.empty() ? std::string(_("none (no home folder)"))
                                                  : portMapDir(configDir).string()}) +
      "\n\n";
  const Columns columns = tableColumns();
  out += columns.head + "\n";
  std::vector<std::string> notes;
  // Unlike mappedTo in portsJson, this also holds devices reached by the default of a port, not
  // just by a map entry.
  std::set<std::string> reached;
  for (const PortEntry& p : ports) {
    const std::string name = comName(p.number);
    std::string leads = p.mapped ? "map: " + p.where.string() : p.where.string();
    // (Within a loop of links there is no end to show.)
    if (p.device != p.where && p.lookError != ELOOP) leads += " -> " + p.device.string();
    // The first remark that fits wins: a leftover or an entry that is no link is told before
    // anything about the device behind it.
    if (!p.leftover.empty()) {
      leads +=
          std::string(" (") + _("left by a gateway simulator that has ended: not this port") + ")";
      notes.push_back(fill(_("{1}: {2}; brovik-line unmap {1} removes it"), {name, p.leftover}));
    } else if (!p.entryKind.empty()) {
      leads += " (" + fill(_("the map entry is {1}, not a link to a device"), {p.entryKind}) + ")";
    } else if (p.serial) {
      leads += " (" + p.serial->description() + ")";
      reached.insert(p.serial->name);
    } else if (p.pseudoTerminal) {
      leads += std::string(" (") + _("pseudo-terminal") + ")";
    } else if (p.exists && !p.charDevice) {
      leads += std::string(" (") + _("not a character device") + ")";
    } else if (!p.exists && p.lookError == ELOOP) {
      leads += std::string(" (") + _("a loop of symbolic links: the map entry is broken") + ")";
    } else if (!p.exists && p.lookError != ENOENT && p.lookError != ENOTDIR) {
      // Errors other than "not there", such as a folder the user may not search, are told in the
      // system's words.
      leads += " (" +
               fill(_("cannot be looked at: {1}"), {std::generic_category().message(p.lookError)}) +
               ")";
    } else if (p.mapped && !p.exists) {
      // A missing default device gets no remark: its EXISTS column says enough, and no map entry
      // is broken.
      leads += std::string(" (") + _("missing: the map entry is broken") + ")";
    }
    const std::string dash = "-";
    const std::vector<std::string> cells = {name, yesNo(p.exists), p.exists ? yesNo(p.tty) : dash,
                                            p.exists ? yesNo(p.real()) : dash,
                                            p.exists ? yesNo(p.mayOpen) : dash};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // At least one space follows a cell even if a translated word is wider than its head: "yes"
      // under EXISTS is filled up to 8 columns, while a word of 9 columns would take 10.
      out += padded(cells[i], std::max(columns.widths[i], columnsOf(cells[i]) + 1));
    }
    out += leads + "\n";
    // A leftover has its own note above and needs no second one about access.
    if (p.exists && !p.mayOpen && p.leftover.empty()) {
      notes.push_back(
          fill(_("{1}: this user may not open {2}: {3}"), {name, p.device.string(), p.accessNote}));
    }
  }
  for (const std::string& note : notes) out += note + "\n";
  out += sharedDeviceNotes(ports, devices);

  out += std::string("\n") + _("Serial devices that no port leads to:") + "\n";
  std::vector<std::string> withoutUart;
  bool any = false;
  for (const SerialDevice& d : devices) {
    if (reached.contains(d.name)) continue;
    // Devices that are not real are gathered by name for one short line and do not set any, so
    // they bring up neither the device lines nor the hint on how to map.
    if (!d.real()) {
      withoutUart.push_back(d.name);
      continue;
    }
    any = true;
    out += "  " + padded(d.node.string(), 14) + " " + d.description() + "\n";
    for (const fs::path& id : d.byId) out += "      by-id:   " + id.string() + "\n";
    for (const fs::path& path : d.byPath) out += "      by-path: " + path.string() + "\n";
  }
  if (!any) out += std::string("  ") + _("none") + "\n";
  if (!withoutUart.empty()) {
    out += _("Ports without a UART behind them (type 0):");
    for (const std::string& name : withoutUart) out += " " + name;
    out += "\n";
  }
  if (any) out += std::string(_("Map one with: brovik-line map COMn DEVICE")) + "\n";
  return out;
}

}  // namespace brovik::line
