// brovik-line ports: where COM1 to COM8 lead, as text and as JSON, and who may open a device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_home.h"
#include "common/unprivileged.h"
#include "port/map/port_map.h"
#include "ports.h"
#include "serial_tree_fixture.h"

namespace brovik::line {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempHome;

// Checks the port listing in three forms, the entries of listPorts, the text of portsReport and
// the JSON of portsJson, and then accessProblem on a single file. Each listing test writes
// symlinks into the port map of its temporary home: the link's name is the port and its target is
// where the port leads. A port without a link falls back to /dev/ttyS<n-1> in the fake tree.
// GoogleTest builds a new fixture for each test, so links and added adapters never carry over. The
// access test uses no tree, but needs root and a dialout group.
TEST_F(SerialTree, ThePortsLeadWhereTheMapAndTheDefaultsSay) {
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM4");
  // Creating a symlink does not check its target, so COM6 is mapped to a device the tree does not
  // have. Its default, /dev/ttyS5, must not be used instead.
  fs::create_symlink("/dev/ttyUSB7", map / "COM6");
  std::ofstream(tree_.devRoot() / "ttyS6") << "not a device\n";  // COM7 by default

  const std::vector<SerialDevice> devices = findSerialDevices(roots_);
  const std::vector<PortEntry> ports = listPorts(roots_, home_.configHome(), devices);
  // This has to stop the test on failure, because the loop below indexes up to ports[7].
  ASSERT_EQ(ports.size(), 8u);
  // The flags are separate facts, and the rows pull them apart: COM6 is mapped but does not exist,
  // COM7 exists but is no character device, and COM2 is a tty but not real.
  struct Expect {
    int number;
    bool mapped, exists, charDevice, tty, real;
    const char* serial;  // the tty it is, or ""
  };
  // COM4 shows a link followed to its end: the map names a by-id path, the tree leads that path to
  // ttyUSB0, and so the serial device is ttyUSB0.
  const Expect expected[] = {
      {1, false, true, true, true, true, "ttyS0"},
      {2, false, true, true, true, false, "ttyS1"},  // a port without a UART
      {3, false, false, false, false, false, ""},    // no /dev/ttyS2
      {4, true, true, true, true, true, "ttyUSB0"},
      {5, false, false, false, false, false, ""},
      {6, true, false, false, false, false, ""},  // a broken entry
      {7, false, true, false, false, false, ""},  // a file that is no device
      {8, false, false, false, false, false, ""},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.number);
    // The entries are in port order from COM1 at index 0, which the check of p.number confirms.
    const PortEntry& p = ports[static_cast<std::size_t>(e.number - 1)];
    EXPECT_EQ(p.number, e.number);
    EXPECT_EQ(p.mapped, e.mapped);
    EXPECT_EQ(p.exists, e.exists);
    EXPECT_EQ(p.charDevice, e.charDevice);
    EXPECT_EQ(p.tty, e.tty);
    EXPECT_EQ(p.real(), e.real);
    // A port that leads to no known serial device compares as the empty string, so a missing
    // p.serial is never dereferenced.
    EXPECT_EQ(p.serial ? p.serial->name : "", e.serial);
    // The tree's device nodes end at pseudo-terminals, so a look at the node alone would set this
    // flag.
    EXPECT_FALSE(p.pseudoTerminal) << "sysfs knows the number first";
    // Access is only a question for a port that exists; the JSON listing gives null for the
    // others.
    if (p.exists) {
      EXPECT_TRUE(p.mayOpen) << p.accessNote;
    }
  }
  // The entry keeps the target as the map writes it, neither resolved to ttyUSB0 nor prefixed with
  // the temporary root. The default path below is likewise given as a /dev name.
  EXPECT_EQ(ports[3].where, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
  EXPECT_EQ(ports[0].where, "/dev/ttyS0");
}

TEST_F(SerialTree, TheReportListsPortsThenTheDevicesNoPortLeadsTo) {
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM4");
  const std::string report = portsReport(roots_, home_.configHome());

  EXPECT_THAT(report, HasSubstr("Port map: " + map.string()));
  EXPECT_THAT(report, HasSubstr("PORT  EXISTS  TTY  SERIAL  OPEN  LEADS TO\n"));
  // The leading newline and the exact spacing pin the columns, while [^\n]* lets the middle vary
  // without letting the match run into the next port's line.
  EXPECT_THAT(report, ::testing::ContainsRegex("\nCOM1  yes     yes  yes     yes   /dev/ttyS0 "
                                               "[^\n]*\\(serial, UART 16550A\\)\n"));
  EXPECT_THAT(report, ::testing::ContainsRegex("\nCOM2  yes     yes  no      yes   /dev/ttyS1 "
                                               "[^\n]*\\(serial8250, no UART \\(type 0\\)\\)\n"));
  // A missing port shows dashes, not "no", in the columns that could only be answered by looking
  // at a device.
  EXPECT_THAT(report, HasSubstr("\nCOM3  no      -    -       -     /dev/ttyS2\n"));
  EXPECT_THAT(report, HasSubstr("\nCOM4  yes     yes  yes     yes   map: "
                                "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 ->"));

  // The checks below need the part after this heading alone, since ttyUSB0 and ttyS0 rightly
  // appear in the table above it. The assertion must come first: substr throws when given npos.
  const std::size_t unmapped = report.find("Serial devices that no port leads to:");
  ASSERT_NE(unmapped, std::string::npos);
  const std::string rest = report.substr(unmapped);
  EXPECT_THAT(rest, HasSubstr("/dev/ttyACM0   USB cdc_acm 2341:0043 serial 75735303"));
  EXPECT_THAT(rest, HasSubstr("by-id:   /dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_"
                              "75735303-if00"));
  EXPECT_THAT(rest, HasSubstr("/dev/ttyUSB1   USB ch341-uart 1a86:7523, no serial number"));
  // Without a serial number the by-id name cannot tell two such adapters apart, so the by-path
  // name, which follows the USB socket, is expected here.
  EXPECT_THAT(rest, HasSubstr("by-path: /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"));
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("ttyUSB0"))) << "COM4 leads to it";
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("ttyS0"))) << "COM1 leads to it";
  // "tty0" is no substring of ttyS0 or ttyUSB0, so this can only match the virtual console.
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("tty0")));
}

// The same facts as the listing, for a monitoring agent's discovery: a device carries a
// COM name only where a port map names it, never by the defaults COMn = /dev/ttyS<n-1>.
TEST_F(SerialTree, TheJsonListingNamesPortsOnlyFromTheMap) {
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM4");
  const std::string mapped = portsJson(roots_, home_.configHome());
  // An empty config home means there is no port map: port_map becomes null, without quotes, and no
  // device gets a COM name.
  const std::string unmapped = portsJson(roots_, {});

  EXPECT_THAT(mapped, ::testing::StartsWith(R"({"format":1,"port_map":")" + map.string() + "\""));
  EXPECT_THAT(unmapped, ::testing::StartsWith(R"({"format":1,"port_map":null,"ports":[)"));
  // (The fake tree's device nodes are pseudo-terminals, where the links end.)
  EXPECT_THAT(mapped, ::testing::ContainsRegex(R"(\{"port":"COM1","mapped":false,)"
                                               R"("leads_to":"/dev/ttyS0","device":"[^"]+",)"
                                               R"("exists":true,"kind":"serial",)"));
  EXPECT_THAT(mapped, ::testing::ContainsRegex(R"(\{"port":"COM2","mapped":false,)"
                                               R"("leads_to":"/dev/ttyS1","device":"[^"]+",)"
                                               R"("exists":true,"kind":"no-uart",)"));
  // With nothing to follow, device repeats leads_to. The fields that need a device are null
  // instead of false, so a reader can tell "unknown" from "no".
  EXPECT_THAT(mapped, HasSubstr(R"({"port":"COM3","mapped":false,"leads_to":"/dev/ttyS2",)"
                                R"("device":"/dev/ttyS2","exists":false,"kind":"missing",)"
                                R"("tty":null,"serial":null,"may_open":null,)"));
  EXPECT_THAT(mapped,
              HasSubstr(R"({"port":"COM4","mapped":true,"leads_to":)"
                        R"("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",)"));
  // For a device with a by-id name, path is that name and not the /dev/ttyUSB0 node; ttyS0 below
  // has none and keeps its node as path.
  const std::string usb0 =
      R"({"device":"/dev/ttyUSB0","name":"ttyUSB0",)"
      R"("path":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",)"
      R"("by_id":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",)";
  EXPECT_THAT(mapped, HasSubstr(usb0));
  // [^}]* cannot cross a closing brace, so the name, driver and ports matched here all belong to
  // one device's object.
  EXPECT_THAT(mapped, ::testing::ContainsRegex(R"("name":"ttyUSB0",[^}]*"driver":"ftdi_sio",)"
                                               R"([^}]*"ports":\["COM4"\],"port":"COM4"})"));
  EXPECT_THAT(unmapped, ::testing::ContainsRegex(R"("name":"ttyUSB0",[^}]*"ports":\[\],)"
                                                 R"("port":null})"));
  // The on-board ports must read the same with and without a map, because this map has no entry
  // for them.
  for (const std::string* doc : {&mapped, &unmapped}) {
    EXPECT_THAT(*doc, ::testing::ContainsRegex(R"("name":"ttyS0","path":"/dev/ttyS0",[^}]*)"
                                               R"("uart":"16550A",[^}]*"ports":\[\],)"
                                               R"("port":null})"))
        << "COM1 leads to it by the defaults, which name no port on purpose";
    // A port without a UART stays in the list and is marked, not left out.
    EXPECT_THAT(*doc, ::testing::ContainsRegex(R"("name":"ttyS1",[^}]*"real":false,)"));
    EXPECT_THAT(*doc, ::testing::Not(HasSubstr("\"tty0\"")));
    EXPECT_THAT(*doc, ::testing::EndsWith("]}"));
  }
}

TEST_F(SerialTree, TheReportPointsOutPortsThatLeadToOneDevice) {
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  // Three kinds of name reach the same adapter: its by-path name, its node and its by-id name.
  // Ports must therefore be grouped by the device at the end, not by the text of the links.
  fs::create_symlink("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", map / "COM3");
  fs::create_symlink("/dev/ttyUSB0", map / "COM4");
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM5");
  EXPECT_THAT(portsReport(roots_, home_.configHome()),
              HasSubstr("\nCOM3, COM4 and COM5 lead to one device, /dev/ttyUSB0\n"));

  // A second adapter with the serial number: the by-id name (COM5) now leads to it.
  tree_.addUsbAdapter("ttyUSB2", 4,
                      {"0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART", "ftdi_sio"}, "00",
                      "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
  // The map is unchanged, but the tree is read again: COM3 and COM4 still reach ttyUSB0 by socket
  // and by node, while COM5 follows the by-id link to ttyUSB2 and leaves the group.
  const std::string report = portsReport(roots_, home_.configHome());
  EXPECT_THAT(report, HasSubstr("\nCOM3 and COM4 lead to one device, /dev/ttyUSB0\n"));
  EXPECT_THAT(report, ::testing::Not(HasSubstr("COM5 lead")));
  EXPECT_THAT(report, HasSubstr("\n/dev/ttyUSB0 and /dev/ttyUSB2 have the same serial number "
                                "(A1B2C3): their by-id name leads to only one of them"));
  // Each of the two adapters is the other's twin, so a report made for each device in turn would
  // name the pair a second time in reverse.
  EXPECT_THAT(report, ::testing::Not(HasSubstr("/dev/ttyUSB2 and /dev/ttyUSB0"))) << "told once";
}
TEST(PortAccess, AUserOutsideTheDevicesGroupIsToldWhichGroup) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "giving a file to the dialout group needs root";
  const ::group* dialout = ::getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no dialout group on this machine";
  TempHome home;
  const fs::path device = home.root() / "ttyX";
  std::ofstream(device) << "";
  ASSERT_EQ(::chown(device.c_str(), 0, dialout->gr_gid), 0);
  // With root as owner and no rights for others, membership of the group is the one way in for an
  // ordinary user.
  ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
  // The child must be able to pass through the home directory; otherwise the directory would
  // refuse it before the file's group mattered.
  ASSERT_EQ(::chmod(home.root().c_str(), 0755), 0);
  EXPECT_EQ(accessProblem(device), "") << "root may";
  // The child hands its answer back through standard error, which is compared as a whole below, so
  // nothing else may be written there.
  const testing::ChildResult child = testing::runUnprivileged([device]() {
    const std::string problem = accessProblem(device);
    std::fputs(problem.c_str(), stderr);
    return 0;
  });
  ASSERT_EQ(child.exitCode, 0);
  // $USER stays as literal text, for the shell to fill in when the user runs the command.
  EXPECT_EQ(child.errorOutput,
            "for the dialout group, which the user is not in: sudo adduser $USER dialout, then "
            "log in again");
}

}  // namespace
}  // namespace brovik::line
