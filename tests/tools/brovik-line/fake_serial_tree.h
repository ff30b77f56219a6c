#pragma once

// A fake sysfs and /dev tree with the serial devices of a typical PC: an 8250 port with a
// UART and one without, an FTDI adapter with a serial number, a CH340 adapter without one
// and a CDC ACM device, plus a virtual console. The device nodes are links to real
// pseudo-terminals, and sysfs gives each tty the number of its pseudo-terminal, so that
// matching by device number works without making device nodes.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/pty_pair.h"

namespace brovik::testing {

class FakeSerialTree {
 public:
  explicit FakeSerialTree(const std::filesystem::path& root) : root_(root) {
    namespace fs = std::filesystem;
    const fs::path sys = root_ / "sys";
    const fs::path dev = root_ / "dev";
    fs::create_directories(sys / "class/tty");
    fs::create_directories(dev / "serial/by-id");
    fs::create_directories(dev / "serial/by-path");

    // An 8250 port with a 16550A, behind the serial core's port and controller devices
    // (as kernels from 6.5 on show it), on a PnP device with the "serial" driver.
    const fs::path pnp = sys / "devices/pnp0/00:01";
    driver(pnp, "pnp", "serial");
    driver(pnp / "00:01:0", "serial-base", "ctrl");
    driver(pnp / "00:01:0/00:01:0.0", "serial-base", "port");
    tty("ttyS0", pnp / "00:01:0/00:01:0.0", "4");

    // An 8250 port without a UART, on the platform device of older kernels.
    const fs::path platform = sys / "devices/platform/serial8250";
    driver(platform, "platform", "serial8250");
    tty("ttyS1", platform, "0");

    // An FTDI adapter: the tty's device is the usb-serial port below the interface.
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    const fs::path ftdi = usb / "1-1";
    addUsbAdapter("ttyUSB0", 1, {"0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART", "ftdi_sio"},
                  "00", "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");

    // A CH340 adapter, which has no serial number.
    addUsbAdapter("ttyUSB1", 3, {"1a86", "7523", "", "", "USB Serial", "ch341-uart"}, "00",
                  "usb-1a86_USB_Serial-if00-port0");

    // A CDC ACM device: the tty's device is the interface.
    const fs::path acm = usb / "1-2";
    usbDevice(acm, "2341", "0043", "75735303", "Arduino (www.arduino.cc)", "Uno");
    driver(acm / "1-2:1.0", "usb", "cdc_acm");
    write(acm / "1-2:1.0/bInterfaceNumber", "00");
    tty("ttyACM0", acm / "1-2:1.0", "");
    stableNames("ttyACM0", "usb-Arduino__www.arduino.cc__0043_75735303-if00",
                "pci-0000:00:14.0-usb-0:2:1.0");

    // A virtual console: a tty without a device.
    const fs::path console = sys / "devices/virtual/tty/tty0";
    fs::create_directories(console);
    write(console / "dev", "4:0");
    link(sys / "class/tty/tty0", console);
  }

  // What a USB serial adapter says of itself, and the usb-serial driver that runs it.
  struct UsbAdapter {
    std::string vendor, product, serial, manufacturer, productName, driver;
  };

  // A USB serial adapter in a socket of the USB controller (the device 1-<socket>), its
  // tty `name` on the given interface, and its stable names. Its by-id name is made to
  // lead to it, as udev does for the adapter that came last when two share the name.
  void addUsbAdapter(const std::string& name, int socket, const UsbAdapter& adapter,
                     const std::string& interface, const std::string& byId) {
    const std::string device = "1-" + std::to_string(socket);
    const std::string inUse = device + ":1." + std::to_string(std::stoi(interface));
    const std::filesystem::path dir = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1" / device;
    usbDevice(dir, adapter.vendor, adapter.product, adapter.serial, adapter.manufacturer,
              adapter.productName);
    const std::string usbDriver = adapter.driver == "ch341-uart" ? "ch341" : adapter.driver;
    driver(dir / inUse, "usb", usbDriver);
    write(dir / inUse / "bInterfaceNumber", interface);
    driver(dir / inUse / name, "usb-serial", adapter.driver);
    write(dir / inUse / name / "port_number", "0");
    tty(name, dir / inUse / name, "");
    const std::filesystem::path byIdLink = root_ / "dev/serial/by-id" / byId;
    std::filesystem::remove(byIdLink);
    stableNames(name, byId,
                "pci-0000:00:14.0-usb-0:" + std::to_string(socket) + ":1." +
                    std::to_string(std::stoi(interface)) + "-port0");
  }

  std::filesystem::path sysRoot() const { return root_ / "sys"; }
  std::filesystem::path devRoot() const { return root_ / "dev"; }
  // The pseudo-terminal that stands for a tty's device node.
  const PtyPair& pty(const std::string& name) const { return *ptys_.at(name); }

 private:
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file) << text << "\n";
  }

  // A relative symbolic link, as sysfs and udev make them.
  static void link(const std::filesystem::path& at, const std::filesystem::path& target) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(target.lexically_relative(at.parent_path()), at);
  }

  void driver(const std::filesystem::path& device, const std::string& bus,
              const std::string& name) {
    const std::filesystem::path drivers = root_ / "sys/bus" / bus / "drivers" / name;
    std::filesystem::create_directories(drivers);
    std::filesystem::create_directories(device);
    link(device / "driver", drivers);
  }

  static void usbDevice(const std::filesystem::path& dir, const std::string& vendor,
                        const std::string& product, const std::string& serial,
                        const std::string& manufacturer, const std::string& productName) {
    std::filesystem::create_directories(dir);
    write(dir / "idVendor", vendor);
    write(dir / "idProduct", product);
    if (!serial.empty()) write(dir / "serial", serial);
    if (!manufacturer.empty()) write(dir / "manufacturer", manufacturer);
    write(dir / "product", productName);
  }

  // The tty's class folder below its device, its link in /sys/class/tty and its node, a
  // link to a pseudo-terminal whose number sysfs gives.
  void tty(const std::string& name, const std::filesystem::path& device,
           const std::string& uartType) {
    auto pty = std::make_unique<PtyPair>();
    struct stat st {};
    ::stat(pty->slaveName().c_str(), &st);
    const std::filesystem::path dir = device / "tty" / name;
    std::filesystem::create_directories(dir);
    write(dir / "dev",
          std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev)));
    if (!uartType.empty()) write(dir / "type", uartType);
    link(dir / "device", device);
    link(root_ / "sys/class/tty" / name, dir);
    link(root_ / "dev" / name, pty->slaveName());
    ptys_[name] = std::move(pty);
  }

  void stableNames(const std::string& name, const std::string& byId, const std::string& byPath) {
    link(root_ / "dev/serial/by-id" / byId, root_ / "dev" / name);
    link(root_ / "dev/serial/by-path" / byPath, root_ / "dev" / name);
  }

  std::filesystem::path root_;
  std::map<std::string, std::unique_ptr<PtyPair>> ptys_;
};

}  // namespace brovik::testing
