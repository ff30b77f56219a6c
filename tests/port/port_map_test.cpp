/*
 * Exercises the map that leads COM names to devices, where an entry is a symbolic link in a
 * folder, named after the port. The tests write, replace, remove and resolve entries on a real
 * file system, under a temporary home that the fixture makes anew for each test. Results are
 * checked twice: by the outcome a call reports and by what the folder then holds. Resolving a port
 * yields the path of its entry when there is one, and otherwise a default device worked out from
 * the port's number.
 */
#include "port/port_map.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/temp_home.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

TEST(PortName, OnlyComOneToEightHaveANumber) {
  struct Case {
    const char* name;
    int number;
  };
  // 0 stands for "no such port". The match is exact: lower case, a space on either side or a
  // second digit gives 0. '/' and ':' are the characters just before '0' and just after '9', so
  // they catch a digit range that is off by one at either end.
  const Case cases[] = {{"COM1", 1}, {"COM8", 8}, {"COM0", 0}, {"COM9", 0},  {"COM10", 0},
                        {"com1", 0}, {"COM", 0},  {"", 0},     {"COM1 ", 0}, {" COM1", 0},
                        {"CON1", 0}, {"COMx", 0}, {"COM/", 0}, {"COM:", 0}};
  for (const Case& c : cases) EXPECT_EQ(comNumber(c.name), c.number) << '"' << c.name << '"';
  // The two conversions must undo each other over the whole range, both ends included.
  for (int n = kFirstComNumber; n <= kLastComNumber; ++n) EXPECT_EQ(comNumber(comName(n)), n);
}

class PortMapEntries : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.portMap(); }
  fs::path entry(const std::string& name) const { return dir() / name; }

  TempHome home_;
};

TEST_F(PortMapEntries, AnEntryIsWrittenOnceAndReplacedOnlyWhenAsked) {
  // The folder does not exist yet: the first write makes it.
  MapWrite w = writeMapEntry(dir(), "COM3", "/dev/ttyUSB0", false);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Created) << w.error;
  EXPECT_EQ(fs::read_symlink(entry("COM3")), fs::path("/dev/ttyUSB0"));

  // Without leave to replace, an existing entry is a result of its own and not a failure, and its
  // old target comes back in previous.
  w = writeMapEntry(dir(), "COM3", "/dev/ttyUSB1", false);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Exists);
  EXPECT_EQ(w.previous, "/dev/ttyUSB0");
  EXPECT_EQ(fs::read_symlink(entry("COM3")), fs::path("/dev/ttyUSB0")) << "left as it was";

  w = writeMapEntry(dir(), "COM3", "/dev/ttyUSB1", true);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Replaced) << w.error;
  EXPECT_EQ(w.previous, "/dev/ttyUSB0");
  EXPECT_EQ(fs::read_symlink(entry("COM3")), fs::path("/dev/ttyUSB1"));
  // The device is the path of the link, not the /dev/ttyUSB1 it points to.
  EXPECT_EQ(resolvePortDevice("COM3", home_.configHome()), entry("COM3"));

  // Nothing but the entry is left in the folder: no temporary links.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(PortMapEntries, WhatIsNotALinkIsNeverTakenForOne) {
  fs::create_directories(dir() / "COM4");
  std::ofstream(entry("COM5")) << "a file";

  // Leave to replace covers links but not a folder: the call fails and the folder stays.
  MapWrite w = writeMapEntry(dir(), "COM4", "/dev/ttyUSB0", true);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Failed);
  EXPECT_TRUE(fs::is_directory(entry("COM4")));

  // Without leave to replace, a regular file counts as an existing entry, just as a link does.
  w = writeMapEntry(dir(), "COM5", "/dev/ttyUSB0", false);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Exists);
  EXPECT_EQ(w.previous, "") << "a file has no target";

  EXPECT_EQ(removeMapEntry(dir(), "COM4").outcome, MapRemove::Outcome::NotALink);
  EXPECT_EQ(removeMapEntry(dir(), "COM5").outcome, MapRemove::Outcome::NotALink);
  EXPECT_TRUE(fs::exists(entry("COM5")));
}

TEST_F(PortMapEntries, ARelativeTargetIsRefused) {
  const MapWrite w = writeMapEntry(dir(), "COM3", "ttyUSB0", false);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Failed);
  EXPECT_FALSE(w.error.empty());
  // symlink_status() looks at the link itself. A plain exists() would follow it, and a link to a
  // missing target would pass for no entry.
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry("COM3"))));
}

TEST_F(PortMapEntries, RemovingTakesTheLinkEvenWhenItIsBroken) {
  ASSERT_EQ(writeMapEntry(dir(), "COM6", "/dev/no-such-adapter", false).outcome,
            MapWrite::Outcome::Created);
  MapRemove r = removeMapEntry(dir(), "COM6");
  EXPECT_EQ(r.outcome, MapRemove::Outcome::Removed) << r.error;
  EXPECT_EQ(r.previous, "/dev/no-such-adapter");
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry("COM6"))));
  // A second removal finds nothing and says so with an outcome of its own, apart from NotALink and
  // Failed results.
  EXPECT_EQ(removeMapEntry(dir(), "COM6").outcome, MapRemove::Outcome::Missing);
  // With the entry gone the default applies, numbered one below the port: COM6 gives ttyS5.
  EXPECT_EQ(resolvePortDevice("COM6", home_.configHome()), fs::path("/dev/ttyS5"));
}

// Whatever is at the entry is what the port opens, and what ports shows: the window, check
// and ports all ask resolvePort().
TEST_F(PortMapEntries, EveryKindOfEntryIsTheEntry) {
  fs::create_directories(dir() / "COM3");
  std::ofstream(entry("COM4")) << "a file";
  // Links may be made before their targets exist, which is what lets the loop be closed by the
  // next line.
  fs::create_symlink(entry("COM6"), entry("COM5"));  // COM5 -> COM6 -> COM5
  fs::create_symlink(entry("COM5"), entry("COM6"));
  fs::create_symlink("/dev/no-such-adapter", entry("COM7"));
  struct Case {
    std::string port;
    bool mapped;
    std::optional<fs::path> target;
  };
  // The target is what the link itself holds, one step and no further: COM5 gives the path of COM6
  // although following it would never end. A folder or a file counts as mapped but has no target.
  const Case cases[] = {
      {"COM3", true, std::nullopt},                      // a folder
      {"COM4", true, std::nullopt},                      // a regular file
      {"COM5", true, entry("COM6")},                     // a loop of links
      {"COM7", true, fs::path("/dev/no-such-adapter")},  // a broken link
      {"COM8", false, std::nullopt},                     // no entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const PortResolution r = resolvePort(c.port, home_.configHome());
    EXPECT_EQ(r.mapped, c.mapped);
    EXPECT_EQ(r.target, c.target);
    // A mapped port opens its entry whatever that is, even a folder or a broken link, with no fall
    // back to the default. COM8 has no entry and gets the default for 8.
    EXPECT_EQ(r.device, c.mapped ? entry(c.port) : defaultPortDevice(comNumber(c.port)));
    EXPECT_EQ(resolvePortDevice(c.port, home_.configHome()), r.device);
  }
  // COM9 is outside the range of numbers, so there is no default to fall back on and the device is
  // empty.
  EXPECT_TRUE(resolvePort("COM9", home_.configHome()).device.empty());
  EXPECT_FALSE(resolvePort("COM3", {}).mapped) << "no home folder, no map";
}

}  // namespace
}  // namespace brovik
