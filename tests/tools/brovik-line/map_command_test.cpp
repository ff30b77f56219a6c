// brovik-line map and unmap on a fake sysfs and /dev tree and a temporary port map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "exit_codes.h"
#include "map_command.h"
#include "port/map/port_map.h"
#include "serial_tree_fixture.h"

namespace brovik::line {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What a map or unmap printed.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Two temporary files that stand in for standard output and standard error, so that a command can
// run inside the test process. map() and unmap() make a new one for each run, so an Outcome holds
// the text of that run alone.
class Captured {
 public:
  Captured() : out_(::tmpfile()), err_(::tmpfile()) {}
  ~Captured() {
    std::fclose(out_);
    std::fclose(err_);
  }
  std::FILE* out() const { return out_; }
  std::FILE* err() const { return err_; }
  // The texts are copied into the Outcome, which therefore outlives the files. The braces fill
  // code, out and err in the order in which Outcome declares them.
  Outcome outcome(int code) const { return {code, read(out_), read(err_)}; }

 private:
  // The stream was last written to, and C allows a read after a write only with a flush or a
  // repositioning between them. The text is gathered in pieces of up to 512 bytes until fread()
  // gives 0.
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // Back at the start and with the end-of-file mark cleared, the same stream can be read again
    // with the same result.
    std::rewind(f);
    return text;
  }
  std::FILE* out_;
  std::FILE* err_;
};

class Mapping : public SerialTree {
 protected:
  // Devices are named as a user would name them, such as /dev/ttyUSB0. roots_ leads runMap() to
  // the fake tree, while the entry and the messages keep the /dev name.
  Outcome map(const std::string& port, const std::string& device, bool force = false) {
    Captured c;
    const int code = runMap({port, device, force}, roots_, home_.configHome(), c.out(), c.err());
    return c.outcome(code);
  }
  // No roots are passed: removing an entry concerns the port map alone, not the device it names.
  Outcome unmap(const std::string& port) {
    Captured c;
    const int code = runUnmap(port, home_.configHome(), c.out(), c.err());
    return c.outcome(code);
  }
  // Reads the entry itself, so that the tests compare what was stored and not just what was
  // printed; nullopt means the port has no entry.
  std::optional<fs::path> entry(const std::string& port) {
    return mapEntryTarget(home_.portMap(), port);
  }
};

TEST_F(Mapping, AnAdapterIsMappedByItsStableName) {
  const Outcome ftdi = map("COM3", "/dev/ttyUSB0");
  EXPECT_EQ(ftdi.code, kExitDone) << ftdi.err;
  // The number in ttyUSB0 depends on the order of plugging in, whereas this name carries the
  // adapter's serial number and so follows it to another socket.
  const fs::path stable = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  EXPECT_EQ(entry("COM3"), stable);
  EXPECT_THAT(ftdi.out, HasSubstr("/dev/ttyUSB0 is " + stable.string()));
  EXPECT_THAT(ftdi.out, HasSubstr("COM3 -> " + stable.string()));
  EXPECT_EQ(ftdi.err, "") << "it has a serial number";

  const Outcome acm = map("COM5", "/dev/ttyACM0");
  EXPECT_EQ(acm.code, kExitDone) << acm.err;
  EXPECT_EQ(entry("COM5"),
            fs::path("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735303-if00"));

  // Without a serial number: mapped by its by-id name, with a warning and the by-path name.
  const Outcome ch340 = map("COM4", "/dev/ttyUSB1");
  EXPECT_EQ(ch340.code, kExitDone) << ch340.err;
  EXPECT_EQ(entry("COM4"), fs::path("/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"));
  EXPECT_THAT(ch340.err, HasSubstr("warning: the adapter (1a86:7523) has no serial number"));
  // The 3 in 0:3:1.0 is the socket in which the fake tree puts the CH340. The by-id name is mapped
  // all the same, and the by-path name is offered as a command that needs --force because COM4 now
  // has an entry.
  EXPECT_THAT(ch340.err,
              HasSubstr("brovik-line map COM4 "
                        "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0 --force"));

  // Any other device is mapped as given.
  const Outcome plain = map("COM1", "/dev/ttyS0");
  EXPECT_EQ(plain.code, kExitDone) << plain.err;
  // The whole output is compared: ttyS0 has no stable name in the tree, so there is no line saying
  // what it is.
  EXPECT_EQ(plain.out, "COM1 -> /dev/ttyS0\n");
  EXPECT_EQ(entry("COM1"), fs::path("/dev/ttyS0"));
}

TEST_F(Mapping, AnAdapterWhoseByIdNameIsNotUniqueIsMappedByItsSocket) {
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  // The same adapter data and serial number again, in socket 4. addUsbAdapter() removes the by-id
  // link and makes it anew, so it now leads to ttyUSB2 and ttyUSB0 has just its by-path name left.
  // The substr() cuts the folder off, as the call takes the bare link name.
  tree_.addUsbAdapter("ttyUSB2", 4,
                      {"0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART", "ftdi_sio"}, "00",
                      byId.substr(byId.rfind('/') + 1));
  struct Case {
    const char* port;
    std::string device;
    const char* tty;     // where it leads
    const char* socket;  // the by-path name mapped
    const char* other;   // the adapter with the same name
  };
  const Case cases[] = {
      {"COM3", "/dev/ttyUSB0", "/dev/ttyUSB0", "pci-0000:00:14.0-usb-0:1:1.0-port0",
       "/dev/ttyUSB2"},
      {"COM4", "/dev/ttyUSB2", "/dev/ttyUSB2", "pci-0000:00:14.0-usb-0:4:1.0-port0",
       "/dev/ttyUSB0"},
      // The by-id name given: it leads to the adapter that came last.
      {"COM5", byId, "/dev/ttyUSB2", "pci-0000:00:14.0-usb-0:4:1.0-port0", "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const Outcome m = map(c.port, c.device);
    EXPECT_EQ(m.code, kExitDone) << m.err;
    const fs::path byPath = fs::path("/dev/serial/by-path") / c.socket;
    // The socket tells the two apart where the serial number cannot. This holds for the third case
    // too, where the by-id name was asked for and is still not what gets stored.
    EXPECT_EQ(entry(c.port), byPath);
    EXPECT_THAT(m.err,
                HasSubstr("warning: the by-id name of " + std::string(c.tty) +
                          " is not unique: " + c.other + " has the same serial number (A1B2C3)"));
    EXPECT_THAT(m.out, HasSubstr(c.device + " is " + byPath.string() +
                                 ", the by-path name of the USB socket"));
    EXPECT_THAT(m.out, HasSubstr(std::string(c.port) + " -> " + byPath.string()));
  }

  // Without a by-path name: mapped as given, with a warning.
  fs::remove(tree_.devRoot() / "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
  // ttyUSB0 now has no stable name at all, as the by-id link leads to ttyUSB2. That is worth a
  // warning but no refusal, and --force is not needed.
  const Outcome bare = map("COM6", "/dev/ttyUSB0");
  EXPECT_EQ(bare.code, kExitDone) << bare.err;
  EXPECT_EQ(entry("COM6"), fs::path("/dev/ttyUSB0"));
  EXPECT_THAT(bare.err, HasSubstr("no by-path name leads to /dev/ttyUSB0 either"));
}

TEST_F(Mapping, AnExistingEntryIsReplacedOnlyWhenForced) {
  ASSERT_EQ(map("COM3", "/dev/ttyUSB0").code, kExitDone);
  const Outcome again = map("COM3", "/dev/ttyACM0");
  EXPECT_EQ(again.code, kExitRefused);
  EXPECT_THAT(again.err, HasSubstr("COM3 is already mapped to "
                                   "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0; "
                                   "--force replaces the entry"));
  // The refusal must leave the first entry as it was.
  EXPECT_EQ(entry("COM3"),
            fs::path("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"));

  const Outcome forced = map("COM3", "/dev/ttyACM0", true);
  EXPECT_EQ(forced.code, kExitDone) << forced.err;
  EXPECT_THAT(forced.out,
              HasSubstr("(replaced -> "
                        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0)"));
  EXPECT_EQ(entry("COM3"),
            fs::path("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735303-if00"));
}

TEST_F(Mapping, WhatIsNoCharacterDeviceIsMappedOnlyWhenForced) {
  std::ofstream(tree_.devRoot() / "plainfile") << "x";
  struct Case {
    std::string device;
    std::string why;
  };
  // A name that is not in the tree, a regular file and a folder: the last two exist, so a check
  // for existence alone would let them through.
  const Case cases[] = {
      {"/dev/ttyUSB7", "/dev/ttyUSB7 does not exist"},
      {"/dev/plainfile", "/dev/plainfile is not a character device"},
      {"/dev/serial", "/dev/serial is not a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const Outcome refused = map("COM2", c.device);
    EXPECT_EQ(refused.code, kExitRefused);
    EXPECT_THAT(refused.err, HasSubstr(c.why));
    EXPECT_THAT(refused.err, HasSubstr("--force"));
    EXPECT_EQ(entry("COM2"), std::nullopt);

    const Outcome forced = map("COM2", c.device, true);
    EXPECT_EQ(forced.code, kExitDone) << forced.err;
    EXPECT_EQ(entry("COM2"), fs::path(c.device)) << "an adapter not plugged in yet";
    EXPECT_THAT(forced.err, HasSubstr("warning: " + c.why));
    // COM2 must be free for the next case, or its unforced map would be refused for the existing
    // entry and not for the device.
    ASSERT_EQ(unmap("COM2").code, kExitDone);
  }
}

TEST_F(Mapping, PortsOutsideOneToEightAreRefused) {
  // COM0 and COM9 lie just beyond the two ends of the range. COM12 would pass for COM1 if only its
  // first digit were read.
  for (const char* port : {"COM0", "COM9", "COM12"}) {
    SCOPED_TRACE(port);
    const Outcome m = map(port, "/dev/ttyUSB0");
    EXPECT_EQ(m.code, kExitRefused);
    EXPECT_THAT(m.err, HasSubstr("COM1 to COM8"));
    EXPECT_EQ(unmap(port).code, kExitRefused);
  }
  // Not even the folder of the port map is there, so the port is refused before anything is
  // created.
  EXPECT_FALSE(fs::exists(home_.portMap())) << "nothing written";
}

TEST_F(Mapping, UnmapRemovesOnlyALink) {
  ASSERT_EQ(map("COM3", "/dev/ttyUSB0").code, kExitDone);
  const Outcome removed = unmap("COM3");
  EXPECT_EQ(removed.code, kExitDone) << removed.err;
  // Without an entry a port falls back to the ttyS device numbered one lower, as ttyS counts from
  // 0: COM3 is ttyS2.
  EXPECT_EQ(removed.out,
            "COM3 unmapped (was -> /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0); "
            "it is /dev/ttyS2 again\n");
  // symlink_status() looks at the link itself. Plain exists() would follow it to a /dev/serial
  // name that need not exist on the machine running the test, and would then report a leftover
  // link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM3")));

  const Outcome missing = unmap("COM3");
  EXPECT_EQ(missing.code, kExitRefused);
  EXPECT_THAT(missing.err, HasSubstr("COM3 has no map entry"));

  // This relies on unmap leaving the map's folder in place after its last entry went; otherwise
  // the file could not be created here.
  std::ofstream(home_.portMap() / "COM4") << "a file of the user's";
  const Outcome notALink = unmap("COM4");
  EXPECT_EQ(notALink.code, kExitRefused);
  EXPECT_THAT(notALink.err, HasSubstr("not a symbolic link"));
  EXPECT_TRUE(fs::is_regular_file(home_.portMap() / "COM4")) << "left as it is";
}

}  // namespace
}  // namespace brovik::line
