/*
 * Points a COM port at a serial device by writing an entry in the user's port map, or removes that
 * entry. Both commands check the port name and the config folder before anything else. Mapping
 * then looks the device up, swaps a name that may change for a steadier one under /dev/serial, and
 * hands the result to writeMapEntry(). Paths come in two forms: the logical one is shown and
 * stored, while the one that FsRoots gives is used to look at the file system. Warnings leave the
 * exit code alone; a refusal ends the command with kExitRefused.
 */
#include "map_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <system_error>
#include <vector>

#include "port/map/port_map.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

// Only says the text: the caller still has to return kExitRefused itself.
void refuse(std::FILE* err, const std::string& text) {
  diagnose(text, err);
}

void warn(std::FILE* err, const std::string& text) {
  diagnose(fill(_("warning: {1}"), {text}), err);
}

// A port name the map knows, or a refusal.
bool checkPort(const std::string& port, std::FILE* err) {
  if (comNumber(port) != 0) return true;
  refuse(err, fill(_("{1}: not a port; the ports are COM1 to COM8"), {port}));
  return false;
}

// The names in a folder of stable names whose device is number, logical paths.
std::vector<fs::path> namesOf(const FsRoots& roots, const fs::path& folder, dev_t number) {
  std::vector<fs::path> names;
  std::error_code ec;
  const fs::path hostFolder = roots.host(folder);
  // With ec, a folder that cannot be opened gives an iterator already at its end, so the result is
  // an empty list and no exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(hostFolder, ec)) {
    struct stat st {};
    const fs::path target = roots.resolve(entry.path());
    // Names are matched by device number, not by path text, so it does not matter how a link is
    // spelled. A link that leads nowhere fails stat() and is skipped.
    if (::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == number) {
      names.push_back(folder / entry.path().filename());
    }
  }
  // A directory is listed in no fixed order. Callers take front(), so sorting makes the choice the
  // same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// The by-path name to map an adapter by whose by-id name others share, said and warned
// about; the device as given when it has none.
fs::path mapSharedAdapter(const FsRoots& roots, const fs::path& device, const SerialDevice& adapter,
                          const std::vector<const SerialDevice*>& others, std::FILE* out,
                          std::FILE* err) {
  std::string names;
  for (const SerialDevice* other : others) {
    names += (names.empty() ? "" : ", ") + other->node.string();
  }
  const char* text =
      adapter.serial.empty()
          ? P_("the by-id name of {1} is not unique: {2} has no serial number, and the name "
               "leads to whichever adapter came last",
               "the by-id name of {1} is not unique: {2} have no serial number, and the name "
               "leads to whichever adapter came last",
               others.size())
          : P_("the by-id name of {1} is not unique: {2} has the same serial number ({3}), and "
               "the name leads to whichever adapter came last",
               "the by-id name of {1} is not unique: {2} have the same serial number ({3}), and "
               "the name leads to whichever adapter came last",
               others.size());
  warn(err, fill(text, {adapter.node.string(), names, adapter.serial}));
  // The adapter must have a number here; runMap() finds it by deviceByNumber().
  const std::vector<fs::path> byPath = namesOf(roots, kByPathFolder, *adapter.number);
  if (byPath.empty()) {
    warn(err, fill(_("no by-path name leads to {1} either; mapped as given"), {device.string()}));
    return device;
  }
  writeLine(out, fill(_("{1} is {2}, the by-path name of the USB socket it is plugged into; "
                        "mapping that (keep the adapter in that socket)"),
                      {device.string(), byPath.front().string()}));
  return byPath.front();
}

// A device whose kernel name changes with the order of plugging in.
bool isNumberedAdapter(const fs::path& device) {
  // The whole file name has to match: ttyUSB0 and ttyACM12 do, ttyS0 does not. Links are not
  // followed, so a by-id name that leads to ttyUSB0 is not a numbered adapter.
  static const std::regex pattern("tty(USB|ACM)[0-9]+");
  return std::regex_match(device.filename().string(), pattern);
}

}  // namespace

int runMap(const MapRequest& request, const FsRoots& roots, const fs::path& configDir,
           std::FILE* out, std::FILE* err) {
  if (!checkPort(request.port, err)) return kExitRefused;
  if (configDir.empty()) {
    refuse(err, _("no home folder is known, so there is no port map"));
    return kExitRefused;
  }
  std::error_code ec;
  // The path is made absolute because a relative link target would be taken from the link's own
  // folder: ../dev/ttyUSB0 typed in /home becomes /dev/ttyUSB0. The clean-up is by text alone, so
  // a by-id name stays one and is recognised below.
  fs::path device = fs::absolute(request.device, ec).lexically_normal();
  const fs::path hostDevice = roots.resolve(roots.host(device));
  struct stat st {};
  const bool exists = ::stat(hostDevice.c_str(), &st) == 0;
  // st.st_rdev means something only when this is true, so each use of it below depends on isChar.
  const bool isChar = exists && S_ISCHR(st.st_mode);
  if (!isChar) {
    const std::string why =
        exists ? fill(_("{1} is not a character device (a serial port is one)"), {device.string()})
               : fill(_("{1} does not exist"), {device.string()});
    if (!request.force) {
      refuse(err, fill(_("{1}; --force maps it all the same (for an adapter not plugged in yet)"),
                       {why}));
      return kExitRefused;
    }
    warn(err, fill(_("{1}; mapped all the same, as forced"), {why}));
  }

  // Two adapters with one serial number share one by-id name, which leads to whichever
  // came last: the by-path name, which names the USB socket, stays with this one.
  bool shared = false;
  // A by-path name given by the user passes both this test and the next one untouched and is
  // mapped as it stands.
  if (isChar && (isNumberedAdapter(device) || device.parent_path() == fs::path(kByIdFolder))) {
    const std::vector<SerialDevice> devices = findSerialDevices(roots);
    if (const SerialDevice* adapter = deviceByNumber(devices, st.st_rdev)) {
      const std::vector<const SerialDevice*> others = sameByIdName(devices, *adapter);
      shared = !others.empty();
      if (shared) device = mapSharedAdapter(roots, device, *adapter, others, out, err);
    }
  }

  // Without the test of shared, a ttyUSB0 that has no by-path name would come back unchanged from
  // mapSharedAdapter() and be mapped here by the very by-id name just warned about.
  if (isChar && !shared && isNumberedAdapter(device)) {
    const std::vector<fs::path> byId = namesOf(roots, kByIdFolder, st.st_rdev);
    if (byId.empty()) {
      warn(err, fill(_("no /dev/serial/by-id name leads to {1}; mapped as given, but the "
                       "number may change when adapters are plugged in again"),
                     {device.string()}));
    } else {
      writeLine(out, fill(_("{1} is {2}, which stays the same when the adapter is plugged in "
                            "again; mapping that"),
                          {device.string(), byId.front().string()}));
      // Without a serial number every adapter of the kind has the same by-id name.
      const std::vector<SerialDevice> devices = findSerialDevices(roots);
      const SerialDevice* adapter = deviceByNumber(devices, st.st_rdev);
      // No other adapter shares the name now, but one plugged in later could. This only warns; the
      // by-id name is mapped all the same.
      if (adapter != nullptr && adapter->usb && adapter->serial.empty()) {
        const std::vector<fs::path> byPath = namesOf(roots, kByPathFolder, st.st_rdev);
        std::string text = fill(_("the adapter ({1}) has no serial number: every adapter of its "
                                  "kind gets the same by-id name, and two of them collide"),
                                {adapter->vendorId + ":" + adapter->productId});
        if (!byPath.empty()) {
          // The suggested command needs --force because this run is about to make an entry for the
          // port, and a second map without it would be refused as Exists.
          text += fill(
              _("; the by-path name names the USB socket instead: {1}"),
              {"brovik-line map " + request.port + " " + byPath.front().string() + " --force"});
        }
        warn(err, text);
      }
      device = byId.front();
    }
  }

  const std::string& port = request.port;
  // The same force that let a missing device through also replaces an existing entry, so forcing
  // an adapter not plugged in yet overwrites what the port had.
  const MapWrite written = writeMapEntry(portMapDir(configDir), port, device, request.force);
  switch (written.outcome) {
    case MapWrite::Outcome::Created:
      writeLine(out, port + " -> " + device.string());
      return kExitDone;
    case MapWrite::Outcome::Replaced:
      writeLine(out, port + " -> " + device.string() + " (" +
                         (written.previous.empty()
                              ? std::string(_("replaced an entry that was not a link"))
                              : fill(_("replaced -> {1}"), {written.previous})) +
                         ")");
      return kExitDone;
    case MapWrite::Outcome::Exists:
      refuse(err, written.previous.empty()
                      ? fill(_("{1} is already mapped (not by a link); --force replaces the entry"),
                             {port})
                      : fill(_("{1} is already mapped to {2}; --force replaces the entry"),
                             {port, written.previous}));
      return kExitRefused;
    case MapWrite::Outcome::Failed:
      refuse(err, written.error);
      return kExitRefused;
  }
  // Each case above returns; an outcome that none of them names counts as refused.
  return kExitRefused;
}

int runUnmap(const std::string& portText, const fs::path& configDir, std::FILE* out,
             std::FILE* err) {
  if (!checkPort(portText, err)) return kExitRefused;
  if (configDir.empty()) {
    refuse(err, _("no home folder is known, so there is no port map"));
    return kExitRefused;
  }
  const int n = comNumber(portText);
  // checkPort() has ruled out 0, so n is a known port. The entry's name is built from the number,
  // not from the text typed.
  const std::string port = comName(n);
  const fs::path dir = portMapDir(configDir);
  const MapRemove removed = removeMapEntry(dir, port);
  switch (removed.outcome) {
    case MapRemove::Outcome::Removed:
      writeLine(out, fill(_("{1} unmapped (was -> {2}); it is {3} again"),
                          {port, removed.previous, defaultPortDevice(n).string()}));
      return kExitDone;
    // Unmapping is not silent when repeated: a second run finds no entry and returns kExitRefused.
    case MapRemove::Outcome::Missing:
      refuse(err, fill(_("{1} has no map entry in {2}"), {port, dir.string()}));
      return kExitRefused;
    // Unlike runMap(), which can replace such an entry when forced, this command has no force.
    case MapRemove::Outcome::NotALink:
      refuse(err, fill(_("{1} is not a symbolic link; left as it is"), {(dir / port).string()}));
      return kExitRefused;
    case MapRemove::Outcome::Failed:
      refuse(err, removed.error);
      return kExitRefused;
  }
  return kExitRefused;
}

}  // namespace brovik::line
