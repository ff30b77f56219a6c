#pragma once

// The serial devices of the machine as sysfs and /dev show them, read without opening
// any device (opening a real port raises DTR and RTS, which can reset what hangs on the
// line). Both roots can stand elsewhere, so that a fake tree tests the reading.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/process/language.h"

namespace brovik::line {

// What a port of the serial core without a UART behind it (type 0) is called, in every
// text that says so.
// What a port without a UART is, and the same in the language of the messages.
inline constexpr std::string_view kNoUartText = N_("no UART (type 0)");
std::string noUartText();

// Where udev puts the stable names of serial devices: by the adapter's vendor, product
// and serial number, and by the socket it is plugged into.
inline constexpr std::string_view kByIdFolder = "/dev/serial/by-id";
inline constexpr std::string_view kByPathFolder = "/dev/serial/by-path";

// Where /sys and /dev are. Paths are "logical" (as the system names them: /dev/ttyS0)
// or "host" (where they are found: <dev root>/ttyS0).
struct FsRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";

  // The host path of a logical one: below /sys or /dev into the roots, others unchanged.
  std::filesystem::path host(const std::filesystem::path& logical) const;
  // The logical path of a host one.
  std::filesystem::path logical(const std::filesystem::path& host) const;
  // The host path that a host path leads to once every symbolic link on the way is
  // followed. A link to an absolute path is taken inside the roots; a link to a relative
  // one as it stands. Parts that do not exist are kept as they are.
  std::filesystem::path resolve(const std::filesystem::path& hostPath) const;
};

struct SerialDevice {
  std::string name;            // "ttyUSB0"
  std::filesystem::path node;  // "/dev/ttyUSB0"
  std::optional<dev_t> number;
  std::string driver;  // "ftdi_sio", "cdc_acm", "serial8250", "serial"...
  // A port of the serial core (8250 and its kind): the UART type, 0 for no UART.
  std::optional<int> uartType;
  // A USB adapter: from the nearest USB device folder.
  bool usb = false;
  std::string vendorId, productId, serial, manufacturer, product;
  // The USB interface and the port on it (bInterfaceNumber, port_number), which tell the
  // ports of one multi-port adapter apart.
  std::string usbInterface, usbPort;
  // The stable names that lead to it, logical paths.
  std::vector<std::filesystem::path> byId, byPath;

  // A port with something behind it: a UART, or a USB adapter.
  bool real() const { return !uartType || *uartType != 0; }
  // "USB ftdi_sio 0403:6001 serial A1B2C3", "serial8250, UART 16550A",
  // "serial8250, no UART (type 0)".
  std::string description() const;
};

// The name of a UART type as the serial core numbers it ("16550A"), or "type N".
std::string uartName(int type);

// The tty devices under <sys>/class/tty that belong to a device (virtual consoles and
// the like have none), sorted by name with numbers in order.
std::vector<SerialDevice> findSerialDevices(const FsRoots& roots);

// The device of a character device number among devices, or null.
const SerialDevice* deviceByNumber(const std::vector<SerialDevice>& devices, dev_t number);

// The other USB adapters among devices that udev gives the same /dev/serial/by-id name
// as device: the same vendor, product and serial number (or none), on the same interface
// and port. That one name leads to whichever of them came last.
std::vector<const SerialDevice*> sameByIdName(const std::vector<SerialDevice>& devices,
                                              const SerialDevice& device);

// Whether a device (a logical path; links are followed) is a port of the serial core with
// no UART behind it. Such a port opens, but every terminal request on it fails with EIO.
bool isPortWithoutUart(const FsRoots& roots, const std::filesystem::path& device);

}  // namespace brovik::line
