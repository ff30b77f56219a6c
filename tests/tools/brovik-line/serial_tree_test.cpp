// The serial devices found in a fake sysfs and /dev tree, and the paths inside its roots.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/pty_pair.h"
#include "serial_tree.h"
#include "serial_tree_fixture.h"

namespace brovik::line {
namespace {
namespace fs = std::filesystem;
using testing::FakeSerialTree;

// Checks how FsRoots maps /dev and /sys names into a fake tree and back, and what
// findSerialDevices, sameByIdName and isPortWithoutUart make of the devices there. The fixture
// supplies a tree with two on-board ports, two USB adapters, a USB modem device and a virtual
// console. Tests add links or adapters to it before they search, since a list already returned
// does not follow later changes. Paths in the results are /dev names, as a user would type them,
// not paths under the temporary root.
TEST_F(SerialTree, PathsAreTranslatedAndResolvedInsideTheRoots) {
  EXPECT_EQ(roots_.host("/dev/ttyS0"), tree_.devRoot() / "ttyS0");
  EXPECT_EQ(roots_.host("/sys/class/tty"), tree_.sysRoot() / "class/tty");
  EXPECT_EQ(roots_.host("/home/x"), "/home/x");
  EXPECT_EQ(roots_.host("/devices"), "/devices") << "whole names only";
  EXPECT_EQ(roots_.logical(tree_.devRoot() / "serial/by-id"), "/dev/serial/by-id");
  EXPECT_EQ(roots_.logical(tree_.devRoot()), "/dev");

  // An absolute link is taken inside the root; a relative one as it stands.
  const fs::path links = tree_.devRoot() / "links";
  fs::create_directories(links);
  // The kernel would follow this link to the machine's own /dev, so resolve has to read each link
  // itself and translate its target.
  fs::create_symlink("/dev/ttyACM0", links / "absolute");
  fs::create_symlink("../serial/by-id", links / "relative");
  fs::create_symlink("loop", links / "loop");
  // Two links are followed: absolute leads to the tree's ttyACM0, and that leads to a
  // pseudo-terminal, whose own name comes out as it is.
  EXPECT_EQ(roots_.resolve(links / "absolute"), tree_.pty("ttyACM0").slaveName());
  EXPECT_EQ(roots_.logical(roots_.resolve(links / "relative")), "/dev/serial/by-id");
  // A path that does not exist comes back unchanged, without an error.
  EXPECT_EQ(roots_.resolve(links / "missing/x"), links / "missing/x");
  // The link points to itself. What is returned is left open; the call only has to come back
  // without throwing.
  EXPECT_NO_THROW(roots_.resolve(links / "loop")) << "a loop ends";
}

TEST_F(SerialTree, DevicesAreFoundBySysfsWithoutNamePatterns) {
  const std::vector<SerialDevice> devices = findSerialDevices(roots_);
  std::vector<std::string> names;
  for (const SerialDevice& d : devices) names.push_back(d.name);
  // Comparing whole vectors checks the order too: the devices come sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS1", "ttyUSB0", "ttyUSB1"}))
      << "the virtual console has no device";

  // device returns a reference into devices, so the vector must stay alive and unchanged while s0
  // and the references below are in use.
  const SerialDevice& s0 = device(devices, "ttyS0");
  EXPECT_EQ(s0.driver, "serial") << "past the serial core's own port and controller drivers";
  EXPECT_EQ(s0.uartType, 4);
  EXPECT_TRUE(s0.real());
  EXPECT_FALSE(s0.usb);
  EXPECT_EQ(s0.description(), "serial, UART 16550A");
  EXPECT_EQ(s0.node, "/dev/ttyS0");

  const SerialDevice& s1 = device(devices, "ttyS1");
  EXPECT_EQ(s1.driver, "serial8250");
  EXPECT_EQ(s1.uartType, 0);
  // Having a driver and a node is not enough to be real: type 0 means that no UART was found
  // behind the port.
  EXPECT_FALSE(s1.real());
  EXPECT_EQ(s1.description(), "serial8250, no UART (type 0)");

  const SerialDevice& ftdi = device(devices, "ttyUSB0");
  EXPECT_TRUE(ftdi.usb);
  EXPECT_TRUE(ftdi.real());
  EXPECT_EQ(ftdi.driver, "ftdi_sio");
  // The ids are kept as text, so the leading zeros of 0403 survive.
  EXPECT_EQ(ftdi.vendorId + ":" + ftdi.productId, "0403:6001");
  EXPECT_EQ(ftdi.serial, "A1B2C3");
  EXPECT_EQ(ftdi.description(), "USB ftdi_sio 0403:6001 serial A1B2C3 (FTDI FT232R USB UART)");
  EXPECT_EQ(ftdi.byId,
            std::vector<fs::path>{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"});
  EXPECT_EQ(ftdi.byPath,
            std::vector<fs::path>{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"});

  const SerialDevice& ch340 = device(devices, "ttyUSB1");
  EXPECT_EQ(ch340.driver, "ch341-uart");
  EXPECT_EQ(ch340.serial, "");
  EXPECT_EQ(ch340.description(), "USB ch341-uart 1a86:7523, no serial number (USB Serial)");

  const SerialDevice& acm = device(devices, "ttyACM0");
  EXPECT_EQ(acm.driver, "cdc_acm");
  EXPECT_EQ(acm.vendorId + ":" + acm.productId, "2341:0043");
  // No value is not the same as 0: a USB device has no UART type to report, while 0 marks an
  // on-board port without a UART.
  EXPECT_FALSE(acm.uartType.has_value());
  EXPECT_EQ(acm.byId, std::vector<fs::path>{
                          "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735303-if00"});
  EXPECT_EQ(acm.byPath, std::vector<fs::path>{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0"});

  EXPECT_EQ(uartName(4), "16550A");
  // A type without a known name is shown by its number.
  EXPECT_EQ(uartName(999), "type 999");
}

TEST_F(SerialTree, AdaptersThatUdevGivesOneByIdNameAreFound) {
  using Adapter = FakeSerialTree::UsbAdapter;
  // One description serves for two interfaces below, so ttyUSB2 and ttyUSB3 differ only in
  // interface: "00" gives if00 in the by-id name and "01" gives if01.
  const Adapter ftdi{"0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART", "ftdi_sio"};
  tree_.addUsbAdapter("ttyUSB2", 4, ftdi, "00", "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
  tree_.addUsbAdapter("ttyUSB3", 5, ftdi, "01", "usb-FTDI_FT232R_USB_UART_A1B2C3-if01-port0");
  tree_.addUsbAdapter("ttyUSB4", 6, {"0403", "6015", "A1B2C3", "FTDI", "FT231X", "ftdi_sio"}, "00",
                      "usb-FTDI_FT231X_A1B2C3-if00-port0");
  tree_.addUsbAdapter("ttyUSB5", 7, {"1a86", "7523", "", "", "USB Serial", "ch341-uart"}, "00",
                      "usb-1a86_USB_Serial-if00-port0");
  const std::vector<SerialDevice> devices = findSerialDevices(roots_);
  EXPECT_EQ(device(devices, "ttyUSB3").usbInterface, "01");
  EXPECT_EQ(device(devices, "ttyUSB3").usbPort, "0");

  // Each device maps to the others that share its by-id name, never to itself. Twins must be found
  // by comparing what the name is made from, because the link can lead to only one of them: after
  // ttyUSB2 is added, nothing leads by that name to ttyUSB0.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"ttyUSB0", {"ttyUSB2"}},  // the same adapter's kind and serial number
      {"ttyUSB2", {"ttyUSB0"}},
      {"ttyUSB3", {}},           // the same serial number on another interface:
                                 // its own name
      {"ttyUSB4", {}},           // another product
      {"ttyUSB1", {"ttyUSB5"}},  // no serial number: every CH340 has one name
      {"ttyUSB5", {"ttyUSB1"}},
      {"ttyACM0", {}},
      {"ttyS0", {}},  // no USB adapter
  };
  for (const auto& [name, twins] : expected) {
    SCOPED_TRACE(name);
    std::vector<std::string> found;
    for (const SerialDevice* d : sameByIdName(devices, device(devices, name))) {
      found.push_back(d->name);
    }
    EXPECT_EQ(found, twins);
  }
}

TEST_F(SerialTree, APortWithoutUartIsToldFromTheOthers) {
  // An extra name for ttyS1, to show that the answer depends on the device reached and not on how
  // the path is spelled.
  fs::create_symlink("/dev/ttyS1", tree_.devRoot() / "com2");
  // The last two cases are a missing node and a directory; both give false, so false does not mean
  // that a working port is there.
  const std::pair<const char*, bool> cases[] = {
      {"/dev/ttyS1", true},    {"/dev/com2", true},   {"/dev/ttyS0", false},
      {"/dev/ttyUSB0", false}, {"/dev/ttyS9", false}, {"/dev/serial", false},
  };
  for (const auto& [device, withoutUart] : cases) {
    EXPECT_EQ(isPortWithoutUart(roots_, device), withoutUart) << device;
  }
  EXPECT_EQ(device(findSerialDevices(roots_), "ttyS1").description(),
            "serial8250, " + std::string(kNoUartText));
}

}  // namespace
}  // namespace brovik::line
