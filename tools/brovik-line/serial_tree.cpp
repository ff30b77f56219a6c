/*
 * Reads the serial devices of the system from sysfs and matches them with the stable names under
 * /dev. Paths come in two forms: logical ones under /sys and /dev, and host paths under the
 * folders that FsRoots puts in their place; host() and logical() convert between them, and
 * resolve() follows links on the host side. findSerialDevices builds and sorts the list first and
 * then adds the stable names. The lookups return pointers into the caller's vector, which must
 * stay unchanged while they are used.
 */
#include "serial_tree.h"

#include <linux/serial.h>
#include <linux/serial_core.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
#include <system_error>

#include "port/process/language.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;

// Beyond this many links a path is taken to loop.
constexpr int kMaxLinks = 40;
// How far above a tty's device folder its driver and its USB device are looked for.
constexpr int kMaxLevelsUp = 4;
// The bus whose drivers stand between a serial-core port and its real driver.
constexpr std::string_view kSerialBaseBus = "serial-base";

bool isBelow(const fs::path& path, const fs::path& root) {
  // Compares whole path components, so "/system" is not below "/sys". The root counts as below
  // itself.
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// The first line of a small sysfs file, without its line break; nullopt when missing.
std::optional<std::string> readAttribute(const fs::path& file) {
  std::ifstream in(file);
  // A file that opens but is empty gives an empty string, not nullopt.
  if (!in) return std::nullopt;
  std::string value;
  std::getline(in, value);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

std::optional<dev_t> parseDevNumber(const std::string& text) {
  unsigned int devMajor = 0, devMinor = 0;
  char colon = 0;
  // sysfs writes "major:minor": "4:64" gives 4, ':' and 64. With fewer than three fields or
  // another separator there is no number.
  if (std::sscanf(text.c_str(), "%u%c%u", &devMajor, &colon, &devMinor) != 3 || colon != ':') {
    return std::nullopt;
  }
  return ::makedev(devMajor, devMinor);
}

// Names with their numbers in order: ttyS2 before ttyS10.
bool naturalLess(const std::string& a, const std::string& b) {
  // Walks both names together. At "2" against "10" the shorter run of digits is the smaller
  // number; runs of equal length compare as text, which for digits is also the order of their
  // values.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
    const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei, j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i, ++j;
    }
  }
  // One name has run out, so the one with less left over comes first: "ttyS" before "ttyS0".
  return a.size() - i < b.size() - j;
}

// The driver of a tty's device: the first driver from the device folder up, passing the
// serial core's own port and controller drivers.
std::string findDriver(const FsRoots& roots, const fs::path& deviceDir) {
  fs::path dir = deviceDir;
  // Looks at the device folder and up to four folders above it, and stops early on leaving the
  // sysfs root.
  for (int level = 0; level <= kMaxLevelsUp && isBelow(dir, roots.sys); ++level) {
    struct stat st {};
    if (::lstat((dir / "driver").c_str(), &st) == 0) {
      const fs::path driver = roots.resolve(dir / "driver");
      // A driver link ends in bus/<bus>/drivers/<name>, so two folders up from the driver stands
      // the bus. A driver on the serial-base bus is passed over and the search goes on above.
      if (driver.parent_path().parent_path().filename() != kSerialBaseBus) {
        return driver.filename().string();
      }
    }
    dir = dir.parent_path();
  }
  return {};
}

// Fills in the USB details from the nearest folder above that is a USB device, and the
// interface and port on the way there.
void findUsbDevice(const FsRoots& roots, const fs::path& deviceDir, SerialDevice& device) {
  fs::path dir = deviceDir;
  for (int level = 0; level <= kMaxLevelsUp && isBelow(dir, roots.sys); ++level) {
    // Set once, so the value nearest to the tty stays while the walk goes on up.
    if (device.usbPort.empty()) device.usbPort = readAttribute(dir / "port_number").value_or("");
    if (device.usbInterface.empty()) {
      device.usbInterface = readAttribute(dir / "bInterfaceNumber").value_or("");
    }
    // idVendor marks the folder of the USB device itself, where the walk ends. The other
    // attributes may be missing and are then empty; an empty serial is what description() tells as
    // no serial number.
    if (const auto vendor = readAttribute(dir / "idVendor")) {
      device.usb = true;
      device.vendorId = *vendor;
      device.productId = readAttribute(dir / "idProduct").value_or("");
      device.serial = readAttribute(dir / "serial").value_or("");
      device.manufacturer = readAttribute(dir / "manufacturer").value_or("");
      device.product = readAttribute(dir / "product").value_or("");
      return;
    }
    dir = dir.parent_path();
  }
}

// The links in a folder of stable names that lead to a device.
void findStableNames(const FsRoots& roots, const fs::path& folder,
                     std::vector<SerialDevice>& devices,
                     std::vector<fs::path> SerialDevice::*names) {
  std::error_code ec;
  const fs::path hostFolder = roots.host(folder);
  std::vector<fs::path> links;
  // With the error code, a folder that does not exist gives an empty loop and no exception: a
  // system without such links is no error.
  for (const fs::directory_entry& entry : fs::directory_iterator(hostFolder, ec)) {
    links.push_back(entry.path().filename());
  }
  // A folder is read in no certain order. Sorting keeps the first name of a device, which
  // portsJson gives as its path, the same from run to run.
  std::sort(links.begin(), links.end());
  for (const fs::path& link : links) {
    const fs::path target = roots.resolve(hostFolder / link);
    const fs::path logicalTarget = roots.logical(target);
    struct stat st {};
    const bool isChar = ::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    for (SerialDevice& d : devices) {
      // Either match is enough: the same node path, or a character device with the same number
      // under another path.
      if (logicalTarget == d.node || (isChar && d.number && st.st_rdev == *d.number)) {
        (d.*names).push_back(folder / link);
      }
    }
  }
}

}  // namespace

std::string noUartText() {
  return _(kNoUartText.data());
}

fs::path FsRoots::host(const fs::path& logical) const {
  const fs::path normal = logical.lexically_normal();
  // With /tmp/t/sys as the sys root, "/sys/class/tty" becomes "/tmp/t/sys/class/tty". A path under
  // neither folder comes back as it was given.
  for (const auto& [system, root] : {std::pair<fs::path, fs::path>{"/sys", sys}, {"/dev", dev}}) {
    if (isBelow(normal, system)) return root / normal.lexically_relative(system);
  }
  return logical;
}

fs::path FsRoots::logical(const fs::path& hostPath) const {
  const fs::path normal = hostPath.lexically_normal();
  for (const auto& [system, root] : {std::pair<fs::path, fs::path>{"/sys", sys}, {"/dev", dev}}) {
    const fs::path r = root.lexically_normal();
    if (isBelow(normal, r)) {
      const fs::path rest = normal.lexically_relative(r);
      // The root itself has "." as its relative path, which would otherwise give "/sys/.".
      return rest == "." ? system : system / rest;
    }
  }
  return hostPath;
}

// Walks the path part by part, since the system's own resolving would follow an absolute link such
// as /dev/ttyS0 past the roots. Parts that do not exist are kept as they are, so the result need
// not exist. The walk starts at "/", so hostPath has to be absolute.
fs::path FsRoots::resolve(const fs::path& hostPath) const {
  std::deque<fs::path> todo;
  for (const fs::path& part : hostPath.relative_path()) todo.push_back(part);
  fs::path at = "/";
  int links = 0;
  while (!todo.empty()) {
    const fs::path part = todo.front();
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The links in at are already followed, so its parent is the true one; the parent of "/" is
      // "/" again.
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / part;
    struct stat st {};
    // links grows only for a symbolic link, as the tests before it end the condition otherwise.
    // Past the limit a link is kept like a plain name, so a loop of links comes to an end and a
    // later stat reports it.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++links > kMaxLinks) {
      at = next;
      continue;
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      at = next;
      continue;
    }
    if (target.is_absolute()) {
      // An absolute target starts again from "/", moved under the roots; a relative one goes on
      // from the folder of the link, which at still holds.
      target = host(target);
      at = "/";
    }
    const fs::path relative = target.relative_path();
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    // The target's parts go before what is left of the path: with a link a -> b/c, "a/d" goes on
    // as "b/c/d".
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return at;
}

std::string uartName(int type) {
  static const std::map<int, std::string> names = {
      {PORT_UNKNOWN, "none"},     {PORT_8250, "8250"},       {PORT_16450, "16450"},
      {PORT_16550, "16550"},      {PORT_16550A, "16550A"},   {PORT_CIRRUS, "Cirrus"},
      {PORT_16650, "16650"},      {PORT_16650V2, "16650V2"}, {PORT_16750, "16750"},
      {PORT_STARTECH, "ST16650"}, {PORT_16C950, "16C950"},   {PORT_16654, "16654"},
      {PORT_16850, "16850"},      {PORT_RSA, "RSA"},         {PORT_NS16550A, "NS16550A"},
      {PORT_XSCALE, "XScale"},    {PORT_AMBA, "AMBA"},       {PORT_PXA, "PXA"},
  };
  const auto it = names.find(type);
  // A type without a name here is shown by its number, such as "type 999".
  return it != names.end() ? it->second : "type " + std::to_string(type);
}

std::string SerialDevice::description() const {
  std::string text;
  // A USB adapter is told by its driver and IDs, as in "USB cdc_acm 1234:5678 serial 42", and its
  // UART type is left out.
  if (usb) {
    text = "USB " + (driver.empty() ? std::string(_("adapter")) : driver) + " " + vendorId + ":" +
           productId;
    text += serial.empty() ? _(", no serial number") : fill(_(" serial {1}"), {serial});
    const std::string what = manufacturer.empty() ? product : manufacturer + " " + product;
    if (!what.empty() && what != " ") text += " (" + what + ")";
    return text;
  }
  text = driver.empty() ? std::string(_("tty device")) : driver;
  // An unknown UART type adds nothing, while type 0 says outright that there is no UART.
  if (uartType) {
    text += *uartType == 0 ? ", " + noUartText() : ", UART " + uartName(*uartType);
  }
  return text;
}

std::vector<SerialDevice> findSerialDevices(const FsRoots& roots) {
  std::vector<SerialDevice> devices;
  std::error_code ec;
  const fs::path classDir = roots.host("/sys/class/tty");
  for (const fs::directory_entry& entry : fs::directory_iterator(classDir, ec)) {
    const fs::path ttyDir = roots.resolve(entry.path());
    struct stat st {};
    if (::lstat((ttyDir / "device").c_str(), &st) != 0) continue;  // no device: virtual
    const fs::path deviceDir = roots.resolve(ttyDir / "device");

    SerialDevice device;
    device.name = entry.path().filename().string();
    device.node = fs::path("/dev") / device.name;
    if (const auto dev = readAttribute(ttyDir / "dev")) device.number = parseDevNumber(*dev);
    device.driver = findDriver(roots, deviceDir);
    if (const auto type = readAttribute(ttyDir / "type")) {
      try {
        // std::stoi throws on text that is no number. uartType then stays empty, meaning unknown,
        // which differs from 0, meaning no UART.
        device.uartType = std::stoi(*type);
      } catch (const std::exception&) {
      }
    }
    findUsbDevice(roots, deviceDir, device);
    devices.push_back(std::move(device));
  }
  std::sort(devices.begin(), devices.end(), [](const SerialDevice& a, const SerialDevice& b) {
    return naturalLess(a.name, b.name);
  });
  // Comes after the sort because it walks the finished list: a link is compared with the node and
  // number of each device.
  findStableNames(roots, kByIdFolder, devices, &SerialDevice::byId);
  findStableNames(roots, kByPathFolder, devices, &SerialDevice::byPath);
  return devices;
}

const SerialDevice* deviceByNumber(const std::vector<SerialDevice>& devices, dev_t number) {
  for (const SerialDevice& d : devices) {
    // A device whose number could not be read matches nothing.
    if (d.number && *d.number == number) return &d;
  }
  return nullptr;
}

std::vector<const SerialDevice*> sameByIdName(const std::vector<SerialDevice>& devices,
                                              const SerialDevice& device) {
  std::vector<const SerialDevice*> same;
  if (!device.usb) return same;
  for (const SerialDevice& d : devices) {
    // Interface and port number are compared too, because by-id names contain them: two ports of
    // one adapter share its serial number but not their names.
    if (&d != &device && d.name != device.name && d.usb && d.vendorId == device.vendorId &&
        d.productId == device.productId && d.serial == device.serial &&
        d.usbInterface == device.usbInterface && d.usbPort == device.usbPort) {
      same.push_back(&d);
    }
  }
  return same;
}

bool isPortWithoutUart(const FsRoots& roots, const fs::path& device) {
  struct stat st {};
  if (::stat(roots.resolve(roots.host(device)).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    return false;
  }
  const std::vector<SerialDevice> devices = findSerialDevices(roots);
  const SerialDevice* port = deviceByNumber(devices, st.st_rdev);
  // An empty uartType is not equal to 0, so a port of unknown type is not taken for one without a
  // UART.
  return port != nullptr && port->uartType == 0;
}

}  // namespace brovik::line
