/*
 * Exercises the port layer against real pseudo-terminals: how a name becomes a device, what an
 * open refuses and reports, what a close gives back, which settings the terminal ends up with, and
 * how errors read. The usual path is a temporary home whose map leads a port name to the slave
 * side, then open, applyTimeouts, applyLineSettings, transfers and close. The master side, or a
 * direct look at the slave, shows what the layer did. The PortOpen fixture shares one mapped
 * terminal and one layer within a test, so a port left open there blocks the next open. Waiting
 * before a close is tested on a simulated queue that takes no real time.
 */
#include "port/serial/posix_port.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/pty_pair.h"
#include "common/temp_home.h"
#include "link/state/line.h"
#include "link/state/link_state.h"
#include "port/serial/termios_settings.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
using testing::lineCount;
using testing::PtyPair;
using testing::TempHome;

// Where the port calls put a failure that the test does not look at.
OpenFailure unchecked;

// Opens portName, which must fail, and gives what failed. The port layer leaves telling
// it to the program: it writes nothing on standard error.
OpenFailure failedOpen(PosixPortLayer& layer, const std::string& portName) {
  OpenFailure failure;
  ::testing::internal::CaptureStderr();
  // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one. The caller gets the failure even when a check fails.
  EXPECT_EQ(layer.open(portName, failure), kNoPortHandle);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the port layer prints nothing";
  EXPECT_TRUE(failure.failed());
  EXPECT_EQ(lineCount(failure.message), 0u) << "one line, without its newline";
  // An empty message would also pass the check for newlines above, so it is ruled out separately.
  EXPECT_FALSE(failure.message.empty());
  return failure;
}

// --- The device map ----------------------------------------------------------------------

TEST(PortDeviceMap, WithoutAnEntryComNIsTtySNMinusOne) {
  TempHome home;
  // The numbers shift by one: COM1 gives /dev/ttyS0 and COM8 gives /dev/ttyS7.
  for (int n = 1; n <= 8; ++n) {
    const std::string name = "COM" + std::to_string(n);
    EXPECT_EQ(resolvePortDevice(name, home.configHome()),
              fs::path("/dev/ttyS" + std::to_string(n - 1)))
        << name;
  }
}

TEST(PortDeviceMap, NamesOutsideCom1ToCom8HaveNoDevice) {
  TempHome home;
  PosixPortLayer layer(home.configHome());
  // Each name misses the exact form in one way: a number out of range, a second digit, a leading
  // zero, lower case, no number, a space at either end, another prefix, a sign. The match must
  // therefore cover the whole string, not just its beginning.
  for (const char* name :
       {"COM0", "COM9", "COM10", "COM01", "com1", "COM", "", " COM1", "COM1 ", "LPT1", "COM-1"}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    EXPECT_TRUE(resolvePortDevice(name, home.configHome()).empty());
    const OpenFailure failure = failedOpen(layer, name);
    EXPECT_EQ(failure.kind, "not-a-port-name");
    // The name is repeated as it was given, so for the empty name the message begins with the
    // colon.
    EXPECT_EQ(failure.message, std::string(name) + ": not a port name (COM1 to COM8)");
  }
}

TEST(PortDeviceMap, AnEntryIsTheDeviceAndOpensIt) {
  TempHome home;
  PtyPair pty;
  testing::mapPort(home, "COM3", pty.slaveName());

  // The result is the path of the entry inside the map, not the pseudo-terminal it leads to.
  // Messages can then name the entry, as the test of a broken entry expects.
  EXPECT_EQ(resolvePortDevice("COM3", home.configHome()), home.portMap() / "COM3");
  EXPECT_EQ(resolvePortDevice("COM4", home.configHome()), fs::path("/dev/ttyS3"))
      << "an entry for one port leaves the others alone";

  PosixPortLayer layer(home.configHome());
  const int handle = layer.open("COM3", unchecked);
  ASSERT_NE(handle, kNoPortHandle);
  // The steps follow the order in which the settings are built: the line settings are made on top
  // of the timeout settings.
  ASSERT_TRUE(layer.applyTimeouts(handle, unchecked));
  ASSERT_TRUE(layer.applyLineSettings(handle, unchecked));
  const std::uint8_t bytes[] = {0x10, 0x20, 0x30};
  std::uint32_t moved = 0;
  PortError error;
  ASSERT_TRUE(layer.write(handle, bytes, sizeof bytes, moved, error));
  EXPECT_EQ(pty.receive(3, std::chrono::seconds(2)), std::vector<std::uint8_t>({0x10, 0x20, 0x30}))
      << "the bytes come out of the mapped pseudo-terminal";
  layer.close(handle);
}

TEST(PortDeviceMap, ABrokenEntryFailsTheOpenAndNeverFallsBack) {
  TempHome home;
  // Nothing creates the folder "gone", so the entry exists while its target does not.
  const fs::path target = home.root() / "gone" / "ttyUSB7";
  testing::mapPort(home, "COM1", target);

  // An entry counts as soon as it is there, even when it leads nowhere. Falling back to /dev/ttyS0
  // would talk to a device the user did not choose.
  EXPECT_EQ(resolvePortDevice("COM1", home.configHome()), home.portMap() / "COM1")
      << "not /dev/ttyS0";

  PosixPortLayer layer(home.configHome());
  const OpenFailure failure = failedOpen(layer, "COM1");
  EXPECT_EQ(failure.kind, "missing");
  EXPECT_EQ(failure.sysErrno, ENOENT);
  EXPECT_EQ(failure.device, (home.portMap() / "COM1").string());
  const std::string& diagnostic = failure.message;
  // Both ends of the broken entry must appear: the entry, which the user can mend, and the target
  // it looks for.
  EXPECT_NE(diagnostic.find((home.portMap() / "COM1").string()), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find(target.string()), std::string::npos) << diagnostic;
}

TEST(PortDeviceMap, WithoutAnEntryAMissingDeviceIsAFailedOpen) {
  TempHome home;
  // COM8 has no entry here, so it resolves to /dev/ttyS7. If that device exists, the open could
  // succeed and touch real hardware.
  if (fs::exists("/dev/ttyS7")) {
    GTEST_SKIP() << "this machine has a /dev/ttyS7; real serial devices are left alone";
  }
  PosixPortLayer layer(home.configHome());
  const OpenFailure failure = failedOpen(layer, "COM8");
  EXPECT_EQ(failure.device, "/dev/ttyS7");
  EXPECT_NE(failure.message.find("/dev/ttyS7"), std::string::npos) << failure.message;
}

// --- Where the map lives -------------------------------------------------------------------

// Sets or unsets one variable for the rest of the test (TempHome restores both).
void setEnv(const char* name, const std::optional<std::string>& value) {
  // No value and an empty value are different cases: the first removes the variable, the second
  // leaves it set to "".
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

std::string passwordHome() {
  // The user database is asked directly, independent of HOME. A user without an entry gives an
  // empty string, which makes the expected folder "/.config".
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST(PortConfigDir, FollowsXdgConfigHomeThenHomeThenThePasswordEntry) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  // A value of XDG_CONFIG_HOME counts when it is an absolute path; empty or relative, it is passed
  // over like an unset one. HOME is then used with "/.config" added, and when HOME is unset or
  // empty too, the password entry takes its place.
  const Case cases[] = {
      {"XDG_CONFIG_HOME set", "/xdg/config", "/home/op", "/xdg/config"},
      {"XDG_CONFIG_HOME unset", std::nullopt, "/home/op", "/home/op/.config"},
      {"XDG_CONFIG_HOME empty", "", "/home/op", "/home/op/.config"},
      {"XDG_CONFIG_HOME relative", "config", "/home/op", "/home/op/.config"},
      {"HOME unset", std::nullopt, std::nullopt, passwordHome() + "/.config"},
      {"HOME empty", "", "", passwordHome() + "/.config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary home is made before the variables are changed and goes at the end of each
    // pass, so one case does not leak its environment into the next.
    TempHome home;
    setEnv("XDG_CONFIG_HOME", c.xdg);
    setEnv("HOME", c.home);
    EXPECT_EQ(userConfigDir(), fs::path(c.expected));
  }
}

// Both halves use one pseudo-terminal and a layer made without a folder, so the environment alone
// decides where the map is. The second open also depends on the first close having freed the
// terminal.
TEST(PortConfigDir, TheDefaultLayerReadsTheMapOfItsEnvironment) {
  PtyPair pty;
  {
    TempHome home;
    testing::mapPort(home, "COM5", pty.slaveName());
    PosixPortLayer layer;
    const int handle = layer.open("COM5", unchecked);
    EXPECT_NE(handle, kNoPortHandle) << "map under XDG_CONFIG_HOME";
    layer.close(handle);
  }
  {
    TempHome home;
    ::unsetenv("XDG_CONFIG_HOME");
    // The map is laid out by hand, which pins the exact path below HOME that users rely on.
    fs::create_directories(home.home() / ".config/brovik/ports");
    fs::create_symlink(pty.slaveName(), home.home() / ".config/brovik/ports/COM5");
    EXPECT_EQ(portMapDir(userConfigDir()), home.home() / ".config/brovik/ports");
    PosixPortLayer layer;
    const int handle = layer.open("COM5", unchecked);
    EXPECT_NE(handle, kNoPortHandle) << "map under $HOME/.config";
    layer.close(handle);
  }
}

// --- Opening ------------------------------------------------------------------------------

class PortOpen : public ::testing::Test {
 protected:
  void SetUp() override { testing::mapPort(home_, "COM1", pty_.slaveName()); }

  TempHome home_;
  PtyPair pty_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  PosixPortLayer layer_{home_.configHome()};
};

TEST_F(PortOpen, TheDescriptorIsNonBlockingAndClosedOnExec) {
  const int handle = layer_.open("COM1", unchecked);
  ASSERT_NE(handle, kNoPortHandle);
  // The handle goes straight to fcntl: it is the descriptor itself, not an index into a table of
  // the layer.
  EXPECT_NE(::fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(layer_.applyTimeouts(handle, unchecked));
  ASSERT_TRUE(layer_.applyLineSettings(handle, unchecked));
  EXPECT_NE(::fcntl(handle, F_GETFL) & O_NONBLOCK, 0) << "still non-blocking once configured";
  layer_.close(handle);
}

TEST_F(PortOpen, ASecondOpenIsRefusedUntilTheFirstCloses) {
  const int first = layer_.open("COM1", unchecked);
  ASSERT_NE(first, kNoPortHandle);

  // The same layer, and another, as another copy would have.
  PosixPortLayer other(home_.configHome());
  // The layer that already has the port is refused just like a separate one; a layer does not hand
  // out its own open port a second time.
  for (PosixPortLayer* layer : {&layer_, &other}) {
    const OpenFailure failure = failedOpen(*layer, "COM1");
    EXPECT_EQ(failure.kind, "held");
    // Which error comes back depends on what refuses the open first: the exclusive flag gives
    // EBUSY, the lock EWOULDBLOCK.
    EXPECT_TRUE(failure.sysErrno == EBUSY || failure.sysErrno == EWOULDBLOCK) << failure.sysErrno;
    EXPECT_NE(failure.message.find(pty_.slaveName()), std::string::npos) << failure.message;
    EXPECT_NE(failure.message.find("held by another program"), std::string::npos)
        << failure.message;
    // The holder is this very process: the lock table shows it, found once with the open.
    ASSERT_EQ(failure.holders.size(), 1u) << failure.message;
    EXPECT_EQ(failure.holders[0].pid, ::getpid());
  }

  // The refused opens must not have disturbed the holder's port.
  std::uint32_t moved = 0;
  PortError error;
  const std::uint8_t byte = 0x5a;
  EXPECT_TRUE(layer_.write(first, &byte, 1, moved, error));

  layer_.close(first);
  // The port goes to the other layer this time, so the close must have released it for everyone
  // and not just for the layer that had it.
  const int again = other.open("COM1", unchecked);
  EXPECT_NE(again, kNoPortHandle) << "open works again after close";
  other.close(again);
}

TEST_F(PortOpen, OtherProgramsAreKeptOutUntilClose) {
  // With the device open to everyone by its permissions, a refusal can come from the exclusive
  // flag and not from missing rights.
  ASSERT_EQ(::chmod(pty_.slaveName().c_str(), 0666), 0);
  // Runs in the child, where its result becomes the exit code: 0 for opened, 1 for EBUSY, 2 for
  // another error. Keeping 2 apart stops an unrelated failure from passing as a refusal.
  const auto plainOpen = [this]() {
    const int fd = ::open(pty_.slaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    return errno == EBUSY ? 1 : 2;
  };

  const int handle = layer_.open("COM1", unchecked);
  ASSERT_NE(handle, kNoPortHandle);
  // The attempt has to be unprivileged, since root gets past the exclusive flag. Exit code 125
  // tells that the privileges could not be dropped, which says nothing about the port.
  const testing::ChildResult held = testing::runUnprivileged(plainOpen);
  ASSERT_NE(held.exitCode, 125) << "could not drop privileges";
  EXPECT_EQ(held.exitCode, 1) << "a plain open by an unprivileged program gets EBUSY";

  layer_.close(handle);
  // The fixture keeps the slave open throughout, so the terminal lives on after the layer's
  // descriptor is closed. The flag belongs to the terminal and goes only if the layer clears it.
  EXPECT_EQ(testing::runUnprivileged(plainOpen).exitCode, 0) << "TIOCEXCL is released on close";
}

// Another program holds the port with TIOCEXCL. Root passes that check of the kernel, so
// the layer asks for the flag itself: the port is busy, and the refused open leaves the
// holder's flag and line settings as they were.
TEST_F(PortOpen, APortHeldExclusivelyByAnotherProgramIsBusyAlsoForRoot) {
  // Both structures start zeroed, so that members tcgetattr does not fill are equal in the memcmp
  // below.
  termios before{};
  ASSERT_EQ(::tcgetattr(pty_.slave(), &before), 0);
  // The flag is set through the fixture's own descriptor and without a lock, so the flag alone
  // must make the port busy.
  ASSERT_EQ(::ioctl(pty_.slave(), TIOCEXCL), 0);

  const OpenFailure failure = failedOpen(layer_, "COM1");
  // Closing no port must leave the other program's flag alone, which the check of the flag below
  // would reveal.
  layer_.close(kNoPortHandle);  // what Stop does with a port that did open
  EXPECT_EQ(failure.kind, "held");
  EXPECT_EQ(failure.sysErrno, EBUSY);
  EXPECT_NE(failure.message.find("held by another program"), std::string::npos) << failure.message;

  int exclusive = 0;
  ASSERT_EQ(::ioctl(pty_.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the holder's flag is still set";
  termios after{};
  ASSERT_EQ(::tcgetattr(pty_.slave(), &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0)
      << "the holder's settings are untouched";

  // Clears the flag by hand, as the holder would. The fixture's descriptor stays open and does not
  // hinder the open that follows.
  ASSERT_EQ(::ioctl(pty_.slave(), TIOCNXCL), 0);
  const int free = layer_.open("COM1", unchecked);
  EXPECT_NE(free, kNoPortHandle) << "once the holder lets go, the port opens";
  layer_.close(free);
}

TEST_F(PortOpen, AForbiddenDeviceIsAFailedOpen) {
  // Root may open anything: the open runs as an unprivileged user in a child.
  ASSERT_EQ(::chmod(pty_.slaveName().c_str(), 0), 0);
  // The child must be able to read the map as another user. Otherwise the open could fail on the
  // way to the entry and not at the device.
  testing::openHomeToOthers(home_);
  const fs::path configDir = home_.configHome();
  const std::string slave = pty_.slaveName();
  // The child reports through its exit code, with a number of its own for each way to go wrong,
  // because a failed gtest check inside a child process would not reach this one. Here 1 means the
  // port opened, 2 a wrong kind or errno, 3 a message without the device and 4 one without the
  // group.
  const testing::ChildResult child = testing::runUnprivileged([configDir, slave]() {
    PosixPortLayer layer(configDir);
    OpenFailure failure;
    if (layer.open("COM1", failure) != kNoPortHandle) return 1;
    if (failure.kind != "forbidden" || failure.sysErrno != EACCES) return 2;
    // The message names the device and the group to join.
    if (failure.message.find(slave) == std::string::npos) return 3;
    if (failure.message.find("dialout") == std::string::npos) return 4;
    return 0;
  });
  ASSERT_NE(child.exitCode, 125) << "could not drop privileges";
  EXPECT_EQ(child.exitCode, 0) << "the open must fail as forbidden, and say so";
  EXPECT_EQ(child.errorOutput, "") << "the port layer prints nothing";
}

TEST_F(PortOpen, AFailedOpenReturnsItsReason) {
  OpenFailure failure;
  const int first = layer_.open("COM1", failure);
  ASSERT_NE(first, kNoPortHandle);
  EXPECT_FALSE(failure.failed());

  PosixPortLayer other(home_.configHome());
  // A link to a name that does not exist: creating it succeeds, and the open through it fails with
  // ENOENT.
  fs::create_symlink(home_.root() / "no-such-device", home_.portMap() / "COM4");
  struct Case {
    const char* what;
    std::string portName;
    std::vector<int> errors;  // any of these
  };
  const std::vector<Case> cases = {
      {"held by the first layer", "COM1", {EWOULDBLOCK, EBUSY}},
      {"a broken map entry", "COM4", {ENOENT}},
      {"no port name", "COM9", {EINVAL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    failure = failedOpen(other, c.portName);
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), failure.sysErrno), c.errors.end())
        << failure.sysErrno;
  }

  layer_.close(first);
  // The failure still holds the reason of the last case, "COM9", so this shows that a successful
  // open wipes an old reason and not just that it adds none.
  const int again = other.open("COM1", failure);
  EXPECT_NE(again, kNoPortHandle);
  EXPECT_FALSE(failure.failed()) << "a successful open clears the reason";
  EXPECT_TRUE(failure.message.empty());
  other.close(again);
}

TEST_F(PortOpen, ADeviceOpensByItsPathAsAPortNameOpensIt) {
  // The first argument is the device to open, the second the name used for it in messages; here
  // they are the same path.
  const int handle = layer_.openDevice(pty_.slaveName(), pty_.slaveName(), unchecked);
  ASSERT_NE(handle, kNoPortHandle);
  EXPECT_TRUE(layer_.applyTimeouts(handle, unchecked));
  EXPECT_TRUE(layer_.applyLineSettings(handle, unchecked));

  // This open reaches the terminal through the link in the map, the first one by its own path.
  // Being refused shows that the hold is on the device and not on the path used.
  const OpenFailure failure = failedOpen(layer_, "COM1");
  EXPECT_EQ(failure.kind, "held") << "the same device through the map is held";
  EXPECT_NE(failure.message.find("held by another program"), std::string::npos) << failure.message;
  layer_.close(handle);
}

// --- Closing ------------------------------------------------------------------------------

// A port's output queue told by the time since the close began; waits pass no real time.
class ScriptedOutput final : public PendingOutput {
 public:
  explicit ScriptedOutput(std::function<int(std::chrono::microseconds)> at) : at_(std::move(at)) {}
  // After a discard the queue reads empty, whatever the script says, as a flushed terminal would.
  int queued() override { return discarded ? 0 : at_(waited); }
  void discard() override { discarded = true; }
  // Moves the simulated clock on without sleeping, which is what lets the script show a later
  // state at the next look.
  void wait(std::chrono::microseconds d) override { waited += d; }

  std::chrono::microseconds waited{0};
  bool discarded = false;

 private:
  std::function<int(std::chrono::microseconds)> at_;
};

TEST(PortClose, QueuedOutputGetsItsTimeOnTheLineThenIsDiscarded) {
  using namespace std::chrono_literals;
  using us = std::chrono::microseconds;
  // Bytes left of n when they leave at the line's speed times factor.
  const auto leaving = [](int n, double factor) {
    // Whole bytes are counted, rounded down, and the queue stops at 0. With n = 40 and after ten
    // byte times, factor 1.0 leaves 30 bytes and factor 0.5 leaves 35.
    return [n, factor](us t) {
      const auto gone = static_cast<int>(factor * static_cast<double>(t.count()) /
                                         static_cast<double>(kLineByteTime.count()));
      return std::max(0, n - gone);
    };
  };
  struct Case {
    const char* what;
    std::function<int(us)> queue;
    bool discarded;
    us waitedAtLeast;
    us waitedAtMost;
  };
  // A queue that is empty or answers -1 ends the wait at once. The adapter's queue reads 256, 192,
  // 128, 64, 0 and stands still for 64 byte times between steps, which must not pass for a stopped
  // line. The 4096 bytes would need over nine seconds at 4800 baud with at least 11 bits a byte,
  // so a queue that does not move is given up early. At half speed 200 of the 400 bytes remain
  // after their full transmit time: movement alone does not buy unlimited waiting.
  const Case cases[] = {
      {"nothing queued", [](us) { return 0; }, false, 0us, 0us},
      {"the queue cannot be asked", [](us) { return -1; }, false, 0us, 0us},
      {"a frame leaving at the line's speed", leaving(40, 1.0), false, lineTransmitTime(35),
       lineTransmitTime(40) + 50ms},
      {"an adapter sending 64 bytes at a time",
       [](us t) { return std::max(0, 256 - 64 * static_cast<int>(t / lineTransmitTime(64))); },
       false, lineTransmitTime(192), lineTransmitTime(256) + 50ms},
      {"a poll on a stopped line", [](us) { return 6; }, true, lineTransmitTime(6), 1s},
      {"a full buffer on a stopped line", [](us) { return 4096; }, true, 0us, 1s},
      {"output leaving at half the line's speed", leaving(400, 0.5), true, lineTransmitTime(400),
       lineTransmitTime(400) + 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedOutput output(c.queue);
    // The return value tells whether output was thrown away, and it must agree with what was
    // really done to the queue.
    EXPECT_EQ(settleOutputBeforeClose(output), c.discarded);
    EXPECT_EQ(output.discarded, c.discarded);
    EXPECT_GE(output.waited, c.waitedAtLeast);
    EXPECT_LE(output.waited, c.waitedAtMost);
  }
}

TEST_F(PortOpen, ClosingWithOutputStoppedReturnsAtOnceAndFreesThePort) {
  using namespace std::chrono_literals;
  const int handle = layer_.open("COM1", unchecked);
  ASSERT_NE(handle, kNoPortHandle);
  ASSERT_TRUE(layer_.applyTimeouts(handle, unchecked));
  ASSERT_TRUE(layer_.applyLineSettings(handle, unchecked));
  // Stops the terminal's output through the fixture's descriptor. The state belongs to the
  // terminal, so it also holds for the layer's handle.
  ASSERT_EQ(::tcflow(pty_.slave(), TCOOFF), 0);
  std::uint32_t moved = 0;
  PortError error;
  const std::uint8_t frame[6] = {};
  EXPECT_FALSE(layer_.write(handle, frame, sizeof frame, moved, error));

  // The clock starts after the failed write, whose own waiting is not part of what the close may
  // take.
  const auto start = std::chrono::steady_clock::now();
  layer_.close(handle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const int again = layer_.open("COM1", unchecked);
  EXPECT_NE(again, kNoPortHandle) << "the port is free again";
  layer_.close(again);
  ::tcflow(pty_.slave(), TCOON);
}

// The way out of the program gives back every port the layer opened, also one whose
// handle was dropped without a close; a port closed already is not closed again.
TEST_F(PortOpen, ReleasingTheHeldPortsClosesWhatWasNeverClosed) {
  // Asks the terminal itself through the fixture's descriptor, so it works whether or not the
  // layer still has the port open.
  const auto exclusive = [this]() {
    int flag = -1;
    EXPECT_EQ(::ioctl(pty_.slave(), TIOCGEXCL, &flag), 0);
    return flag;
  };
  const int closed = layer_.open("COM1", unchecked);
  ASSERT_NE(closed, kNoPortHandle);
  layer_.close(closed);
  // Another descriptor takes the number of the port closed first: it must stay open.
  const int bystander = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // open gives the lowest free number, so the one just closed comes back. The test means something
  // only if this holds: a layer that still remembered the closed port would then close /dev/null
  // below.
  ASSERT_EQ(bystander, closed);
  // Left without a close on purpose; the bystander keeps its number apart from that of the first
  // port.
  const int forgotten = layer_.open("COM1", unchecked);
  ASSERT_NE(forgotten, kNoPortHandle);
  ASSERT_EQ(exclusive(), 1);

  layer_.releaseHeldPorts();
  EXPECT_EQ(exclusive(), 0) << "the exclusive flag outlives the process unless cleared";
  EXPECT_EQ(::fcntl(forgotten, F_GETFD), -1) << "the forgotten descriptor is closed";
  EXPECT_NE(::fcntl(bystander, F_GETFD), -1) << "the number of a port closed before";
  ::close(bystander);

  const int again = layer_.open("COM1", unchecked);
  EXPECT_NE(again, kNoPortHandle) << "the lock is released";
  layer_.releaseHeldPorts();
  // The second call finds nothing held and must do no harm.
  layer_.releaseHeldPorts();
  EXPECT_EQ(::fcntl(again, F_GETFD), -1);
}

// --- Line settings on the device -----------------------------------------------------------

TEST_F(PortOpen, TheTtyReadsBackTheGatewayLine) {
  termios before{};
  // Taken before the layer touches the terminal. The last comparison applies the timeout and line
  // settings to this copy and expects the same result on the device.
  ASSERT_EQ(::tcgetattr(pty_.slave(), &before), 0);
  const int handle = layer_.open("COM1", unchecked);
  ASSERT_NE(handle, kNoPortHandle);
  ASSERT_TRUE(layer_.applyTimeouts(handle, unchecked));
  ASSERT_TRUE(layer_.applyLineSettings(handle, unchecked));

  termios t{};
  // Read through the slave and not through the handle: the settings belong to the terminal, so
  // both descriptors see the same ones.
  ASSERT_EQ(::tcgetattr(pty_.slave(), &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B4800));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
  // CSIZE is a mask over several bits, so the whole field is compared with CS8; testing for a set
  // bit would not tell the sizes apart.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u);
  // With any of these on, the terminal would change, drop or act on certain byte values, such as
  // CR, LF, ^S and ^Q, which binary frames may contain.
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // With VMIN and VTIME both 0 a read of the descriptor returns at once with what is there. The
  // time limits of a port read therefore have to come from the layer.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  // A pseudo-terminal keeps no parity: everything else is exactly what was asked.
  EXPECT_TRUE(sameButParity(t, makeLineSettings(makeTimeoutSettings(before))));
  layer_.close(handle);
}

TEST_F(PortOpen, EveryReopenOfThePtyTakesTheSettings) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("open number " + std::to_string(round));
    const int handle = layer_.open("COM1", unchecked);
    ASSERT_NE(handle, kNoPortHandle);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(layer_.applyTimeouts(handle, unchecked));
    EXPECT_TRUE(layer_.applyLineSettings(handle, unchecked));
    // The terminal already has the settings at this point, so applying them must also succeed when
    // there is nothing to change.
    EXPECT_TRUE(layer_.applyTimeouts(handle, unchecked)) << "again on the same handle";
    EXPECT_TRUE(layer_.applyLineSettings(handle, unchecked)) << "again on the same handle";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    layer_.close(handle);
  }
}

TEST(PortSettingsWithoutAPort, ApplyingFailsOnHandlesThatAreNoOpenPort) {
  TempHome home;
  PosixPortLayer layer(home.configHome());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Duplicated and closed straight away to get a number that was valid and now refers to nothing.
  const int closedFd = ::dup(pipeFds[0]);
  ::close(closedFd);
  struct Case {
    const char* what;
    int handle;
  };
  // Three ways not to be a port: no descriptor at all, one that is closed, and one that is open
  // but no terminal.
  for (const Case& c : {Case{"no port handle", kNoPortHandle},
                        Case{"a closed descriptor", closedFd}, Case{"a pipe", pipeFds[1]}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(layer.applyTimeouts(c.handle, unchecked));
    EXPECT_FALSE(layer.applyLineSettings(c.handle, unchecked));
  }
  OpenFailure failure;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(layer.applyTimeouts(kNoPortHandle, failure));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The errno is still filled in although the message stays empty, so a caller cannot take an
  // empty message for success.
  EXPECT_EQ(failure.sysErrno, EBADF);
  EXPECT_TRUE(failure.message.empty()) << "nothing to tell of a handle that is not open";
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// --- Descriptions of errors ----------------------------------------------------------------

TEST(PortDescribe, TheSpecialKindsHaveFixedTexts) {
  // The folder does not exist, which does not matter: describing an error needs no port and no
  // map.
  PosixPortLayer layer(fs::path("/nonexistent"));
  EXPECT_EQ(layer.describe(PortError{}), "");
  // These texts are Russian in every locale, unlike the errno texts, which follow the locale of
  // the messages.
  EXPECT_EQ(layer.describe({PortError::Kind::HandleEof, 0}), "Достигнут конец файла.");
  EXPECT_EQ(layer.describe({PortError::Kind::AlreadyExists, 0}),
            "Невозможно создать файл, так как он уже существует.");
  EXPECT_EQ(layer.describe({PortError::Kind::IoPending, 0}),
            "Идет выполнение наложенного события ввода/вывода.");
  EXPECT_EQ(layer.describe({PortError::Kind::HandleEof, ENOENT}), "Достигнут конец файла.")
      << "the kind decides, not a number beside it";
}

TEST(PortDescribe, AnErrnoIsTheCLibrarysText) {
  ::setlocale(LC_ALL, "C");
  PosixPortLayer layer(fs::path("/nonexistent"));
  EXPECT_EQ(layer.describe(PortError::fromErrno(ENOENT)), "No such file or directory");
  EXPECT_EQ(layer.describe(PortError::fromErrno(EIO)), "Input/output error");
  EXPECT_EQ(layer.describe(PortError::fromErrno(ENOSYS)), "Function not implemented")
      << "errno 38 is an errno here, not the end of a file";
}

// Restores the program's locale and LOCPATH. With LOCPATH set, the C library's
// newlocale keeps a copy of the path that it never frees; leak checking is off
// meanwhile, as that leak is not ours.
class LocaleGuard {
 public:
  LocaleGuard() {
#if defined(__SANITIZE_ADDRESS__)
    // Must come before the first use of LOCPATH, and needs its counterpart in the destructor, or
    // leaks would go unreported for the rest of the run.
    __lsan_disable();
#endif
    // The value is copied because the pointer from getenv may no longer be good once setenv
    // changes the variable.
    if (const char* p = std::getenv("LOCPATH")) locPath_ = p;
  }
  ~LocaleGuard() {
    ::setlocale(LC_ALL, "C");
    // A variable that was not set is removed again; setting it to "" would not be the same state.
    if (locPath_)
      ::setenv("LOCPATH", locPath_->c_str(), 1);
    else
      ::unsetenv("LOCPATH");
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }

 private:
  std::optional<std::string> locPath_;
};

TEST(PortDescribe, AnErrnoIsInTheUsersLanguageAsUtf8) {
  // Without the translated catalogue the C library would answer in English even under a Russian
  // locale, and the comparisons would fail for no fault of the layer.
  if (!fs::exists("/usr/share/locale/ru/LC_MESSAGES/libc.mo")) {
    GTEST_SKIP() << "the C library's Russian messages (package libc-l10n) are not installed";
  }
  // Declared first, so it is destroyed last and also cleans up when the test skips or an assertion
  // ends it early.
  LocaleGuard guard;
  TempHome home;
  if (::setlocale(LC_MESSAGES, "ru_RU.UTF-8") == nullptr) {
    // Not generated on this machine: build it into a private folder.
    const fs::path dir = home.root() / "locales";
    fs::create_directories(dir);
    // Because the output name contains a slash, localedef writes to that folder and not to the
    // system's archive. The folder is named after the locale, so LOCPATH, set to its parent, lets
    // setlocale find it.
    const std::string command =
        "localedef -i ru_RU -f UTF-8 '" + (dir / "ru_RU.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      GTEST_SKIP() << "ru_RU.UTF-8 is not available and localedef (package locales) cannot make it";
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(::setlocale(LC_MESSAGES, "ru_RU.UTF-8"), nullptr);
  }
  // Only the messages are Russian; the character type stays "C", and the text must still
  // come out as UTF-8.
  ::setlocale(LC_CTYPE, "C");
  // The C library converts translated messages to the character set of LC_CTYPE, and "C" has no
  // Cyrillic letters. The layer must therefore get UTF-8 without relying on the program's
  // character type.
  PosixPortLayer layer(fs::path("/nonexistent"));
  EXPECT_EQ(layer.describe(PortError::fromErrno(ENOENT)), "Нет такого файла или каталога");
  EXPECT_EQ(layer.describe(PortError::fromErrno(EACCES)), "Отказано в доступе");
  EXPECT_EQ(layer.describe({PortError::Kind::HandleEof, 0}), "Достигнут конец файла.");
}

}  // namespace
}  // namespace brovik
