/*
 * Checks the folder of symbolic links that maps COM names to devices: how entries are written,
 * replaced, removed and resolved, and how notes beside them tell a simulator's entry from the
 * user's. The tests work on real links in a temporary home, so they see what the file system holds
 * and not only what the calls report. An entry counts as a simulator's only while a readable note
 * names the same target, and the process id and start time in the note decide whether it is a
 * leftover. Writing or removing an entry clears its note, so a test must write the note after the
 * entry.
 */
#include "port/map/port_map.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/child_process.h"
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
  // COM/ and COM: hold the characters just before 0 and just after 9 in ASCII, which a digit check
  // off by one would let through.
  const Case cases[] = {{"COM1", 1}, {"COM8", 8}, {"COM0", 0}, {"COM9", 0},  {"COM10", 0},
                        {"com1", 0}, {"COM", 0},  {"", 0},     {"COM1 ", 0}, {" COM1", 0},
                        {"CON1", 0}, {"COMx", 0}, {"COM/", 0}, {"COM:", 0}};
  for (const Case& c : cases) EXPECT_EQ(comNumber(c.name), c.number) << '"' << c.name << '"';
  for (int n = kFirstComNumber; n <= kLastComNumber; ++n) EXPECT_EQ(comNumber(comName(n)), n);
}

class PortMapEntries : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.portMap(); }
  fs::path entry(const std::string& name) const { return dir() / name; }

  // The test framework builds a new fixture for each test, so no entry or note carries over from
  // one test to the next.
  TempHome home_;
};

TEST_F(PortMapEntries, AnEntryIsWrittenOnceAndReplacedOnlyWhenAsked) {
  // The folder does not exist yet: the first write makes it.
  MapWrite w = writeMapEntry(dir(), "COM3", "/dev/ttyUSB0", false);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Created) << w.error;
  EXPECT_EQ(fs::read_symlink(entry("COM3")), fs::path("/dev/ttyUSB0"));

  w = writeMapEntry(dir(), "COM3", "/dev/ttyUSB1", false);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Exists);
  EXPECT_EQ(w.previous, "/dev/ttyUSB0");
  EXPECT_EQ(fs::read_symlink(entry("COM3")), fs::path("/dev/ttyUSB0")) << "left as it was";

  w = writeMapEntry(dir(), "COM3", "/dev/ttyUSB1", true);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Replaced) << w.error;
  EXPECT_EQ(w.previous, "/dev/ttyUSB0");
  EXPECT_EQ(fs::read_symlink(entry("COM3")), fs::path("/dev/ttyUSB1"));
  // A mapped port resolves to the path of the link itself, not to the device it points to.
  EXPECT_EQ(resolvePortDevice("COM3", home_.configHome()), entry("COM3"));

  // Nothing but the entry is left in the folder: no temporary links.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(PortMapEntries, WhatIsNotALinkIsNeverTakenForOne) {
  // This also makes the map folder, without which the file on the next line could not be created.
  fs::create_directories(dir() / "COM4");
  std::ofstream(entry("COM5")) << "a file";

  // Even a call that asks for replacement must fail on a folder, and the folder must stay.
  MapWrite w = writeMapEntry(dir(), "COM4", "/dev/ttyUSB0", true);
  EXPECT_EQ(w.outcome, MapWrite::Outcome::Failed);
  EXPECT_TRUE(fs::is_directory(entry("COM4")));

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
  // symlink_status looks at the link itself. A plain exists() follows it and would report nothing
  // for a link to a missing device, hiding an entry left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry("COM3"))));
}

TEST_F(PortMapEntries, RemovingTakesTheLinkEvenWhenItIsBroken) {
  ASSERT_EQ(writeMapEntry(dir(), "COM6", "/dev/no-such-adapter", false).outcome,
            MapWrite::Outcome::Created);
  MapRemove r = removeMapEntry(dir(), "COM6");
  EXPECT_EQ(r.outcome, MapRemove::Outcome::Removed) << r.error;
  EXPECT_EQ(r.previous, "/dev/no-such-adapter");
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry("COM6"))));
  EXPECT_EQ(removeMapEntry(dir(), "COM6").outcome, MapRemove::Outcome::Missing);
  // With the entry gone the port falls back to its default device, numbered one lower: COM6 is
  // /dev/ttyS5.
  EXPECT_EQ(resolvePortDevice("COM6", home_.configHome()), fs::path("/dev/ttyS5"));
}

// --- Entries of the gateway simulator -----------------------------------------------------

using brovik::testing::goneProcess;

// The start time of a process, as /proc/<pid>/stat gives it (field 22).
std::string startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // Field 2 is the command name in parentheses, which may itself hold blanks or a closing
  // parenthesis, so the split starts after the last one. Adding 2 skips the parenthesis and the
  // blank, which makes field 3 the first one read. The process must be running, or there is no
  // line to cut.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

// Which entries are a simulator's, and which of those are leftovers of one that ended; an
// entry without a note for its target is the user's, whatever notes lie about.
TEST_F(PortMapEntries, TheSimulatorsNoteTellsALeftoverFromAnEntryInUse) {
  const std::string target = "/dev/pts/77";
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string note;  // the note's text; empty for none
    bool simulators;
    bool leftover;
  };
  // A note holds a process id, the target and, in the newer form, the start time. A start time of
  // 1 beside this process's own id does not match its real one, so the id counts as reused and the
  // entry as a leftover. Without a start time, only whether the process runs can decide.
  const Case cases[] = {
      {"no note: the user's entry", "", false, false},
      {"a note for another target", self + " /dev/pts/78\n", false, false},
      {"a note nobody can read", "garbage\n", false, false},
      {"made by this process", self + " " + target + " " + startTimeOf(::getpid()) + "\n", true,
       false},
      {"made by a process that ended", std::to_string(goneProcess()) + " " + target + " 1\n", true,
       true},
      {"its process id now used by another process", self + " " + target + " 1\n", true, true},
      {"an older note without the start time, process ended",
       std::to_string(goneProcess()) + " " + target + "\n", true, true},
      {"an older note without the start time, process runs", self + " " + target + "\n", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry of the previous case must go first, since a write that may not replace would
    // answer Exists instead of Created.
    fs::remove(entry("COM2"));
    fs::remove(simulatorNotePath(dir(), "COM2"));
    ASSERT_EQ(writeMapEntry(dir(), "COM2", target, false).outcome, MapWrite::Outcome::Created);
    // Written after the entry, because writeMapEntry() clears any note at that name.
    if (!c.note.empty()) std::ofstream(simulatorNotePath(dir(), "COM2")) << c.note;
    const auto sim = simulatorEntry(dir(), "COM2");
    EXPECT_EQ(sim.has_value(), c.simulators);
    EXPECT_EQ(isSimulatorLeftover(sim), c.leftover);
    if (sim) {
      EXPECT_EQ(sim->target, fs::path(target));
    }
  }
  EXPECT_FALSE(simulatorEntry(dir(), "COM3")) << "no entry";

  const auto text = simulatorLeftoverText(entry("COM2"), {4242, target, false});
  EXPECT_NE(text.find(entry("COM2").string()), std::string::npos) << text;
  EXPECT_NE(text.find("process 4242"), std::string::npos) << text;
  EXPECT_NE(text.find(target), std::string::npos) << text;
}

// The simulator's own note: written for this process, removed only by it, and gone with
// any new entry the user makes or removes at that name.
TEST_F(PortMapEntries, TheNoteBelongsToTheEntryItWasWrittenFor) {
  const fs::path note = simulatorNotePath(dir(), "COM2");
  ASSERT_EQ(writeMapEntry(dir(), "COM2", "/dev/pts/5", false).outcome, MapWrite::Outcome::Created);
  ASSERT_TRUE(writeSimulatorNote(dir(), "COM2", "/dev/pts/5"));
  const auto mine = simulatorEntry(dir(), "COM2");
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->running);
  EXPECT_EQ(mine->pid, ::getpid());

  // Opening the stream empties the file, so this process's note gives way to one with a foreign
  // process id, which removeSimulatorNote() must leave alone.
  std::ofstream(note) << goneProcess() << " /dev/pts/5\n";  // another run's
  removeSimulatorNote(dir(), "COM2");
  EXPECT_TRUE(fs::exists(note)) << "not this process's note";
  ASSERT_TRUE(writeSimulatorNote(dir(), "COM2", "/dev/pts/5"));
  removeSimulatorNote(dir(), "COM2");
  EXPECT_FALSE(fs::exists(note));

  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed and made anew");
    std::ofstream(note) << goneProcess() << " /dev/pts/5\n";
    ASSERT_TRUE(isSimulatorLeftover(simulatorEntry(dir(), "COM2")));
    if (!replace) {
      EXPECT_EQ(removeMapEntry(dir(), "COM2").outcome, MapRemove::Outcome::Removed);
      EXPECT_FALSE(fs::exists(note));
      // The removal has just cleared the note, so it is put back to show that creating an entry
      // clears a stray note as well.
      std::ofstream(note) << goneProcess() << " /dev/pts/5\n";
    }
    // The outcome is Created in the first round and Replaced in the second, so only failure is
    // ruled out.
    EXPECT_NE(writeMapEntry(dir(), "COM2", "/dev/pts/5", replace).outcome,
              MapWrite::Outcome::Failed);
    EXPECT_FALSE(fs::exists(note));
    // The target is the same as before, so only the missing note makes this the user's entry.
    EXPECT_FALSE(simulatorEntry(dir(), "COM2")) << "the user's entry to the same terminal";
  }
}

// Whatever is at the entry is what the port opens, and what ports shows: the window, check
// and ports all ask resolvePort().
TEST_F(PortMapEntries, EveryKindOfEntryIsTheEntry) {
  fs::create_directories(dir() / "COM3");
  std::ofstream(entry("COM4")) << "a file";
  // A link may be made before its target exists, which is what lets the two point at each other.
  fs::create_symlink(entry("COM6"), entry("COM5"));  // COM5 -> COM6 -> COM5
  fs::create_symlink(entry("COM5"), entry("COM6"));
  fs::create_symlink("/dev/no-such-adapter", entry("COM7"));
  struct Case {
    std::string port;
    bool mapped;
    std::optional<fs::path> target;
  };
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
    // The target is read one step deep: COM5 gives the path of COM6 and the loop is not followed.
    // A folder or file is mapped but has no target.
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.device, c.mapped ? entry(c.port) : defaultPortDevice(comNumber(c.port)));
    EXPECT_EQ(resolvePortDevice(c.port, home_.configHome()), r.device);
  }
  EXPECT_TRUE(resolvePort("COM9", home_.configHome()).device.empty());
  // COM3 does have an entry in the map folder, so the empty path alone makes it unmapped.
  EXPECT_FALSE(resolvePort("COM3", {}).mapped) << "no home folder, no map";
}

}  // namespace
}  // namespace brovik
