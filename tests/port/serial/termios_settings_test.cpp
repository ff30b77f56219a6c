/*
 * Checks the functions that build and compare termios records for the port: line settings,
 * timeouts, equality apart from parity, and whether a record read back counts as taken. The
 * expectations for single flags sit in one table, flattened once at start-up and shared by the two
 * line-settings tests, one proving what must change and the other that nothing else does. Those
 * tests, the first timeout test and the parity comparison run over the same starting records,
 * built afresh for each test. The read-back tests instead start from a record of a used port,
 * build the wanted record from it and alter a copy as a driver might. A pseudo-terminal is opened
 * only to obtain one starting record; the rest is work on records in memory.
 */
#include "port/serial/termios_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/pty_pair.h"

namespace brovik {
namespace {

enum class Want { Set, Cleared, Kept };

// One row of the flattened table. The pointer to member lets a single loop reach whichever of the
// four flag fields the row concerns.
struct FlagCase {
  const char* name;
  tcflag_t termios::*field;
  tcflag_t flag;
  Want want;
};

struct Flag {
  const char* name;
  tcflag_t bit;
};

// The flags of one field of the record that the gateway line sets, those it clears, and
// those it must leave as they were.
struct FieldFlags {
  tcflag_t termios::*field;
  std::vector<Flag> set;
  std::vector<Flag> cleared;
  std::vector<Flag> kept;
};

// The # operator takes the argument's spelling before macro expansion, so the name reads "PARENB"
// in failure messages while the second use expands to the bits.
#define F(flag) (Flag{#flag, flag})

const std::vector<FieldFlags> kFieldFlags = {
    {&termios::c_cflag,
     {F(PARENB), F(CSTOPB), F(CREAD), F(CLOCAL)},
     {F(PARODD), F(CIBAUD), F(CMSPAR)},
     {F(CRTSCTS), F(HUPCL)}},
    {&termios::c_iflag,
     {},
     {F(IGNBRK), F(BRKINT), F(PARMRK), F(INPCK), F(ISTRIP), F(INLCR), F(IGNCR), F(ICRNL), F(IUCLC),
      F(IXON), F(IXOFF), F(IXANY), F(IMAXBEL), F(IUTF8)},
     {F(IGNPAR)}},
    {&termios::c_oflag, {}, {F(OPOST), F(ONLCR), F(OCRNL), F(ONOCR), F(ONLRET), F(OLCUC)}, {}},
    {&termios::c_lflag,
     {},
     {F(ICANON), F(ECHO), F(ECHOE), F(ECHOK), F(ECHONL), F(ECHOCTL), F(ECHOPRT), F(ECHOKE), F(ISIG),
      F(IEXTEN), F(XCASE)},
     {F(TOSTOP), F(NOFLSH)}},
};

#undef F

// Every flag the gateway line sets or clears, and those it must leave as they were.
std::vector<FlagCase> flagTable() {
  std::vector<FlagCase> table;
  for (const FieldFlags& f : kFieldFlags) {
    // The pairs hold references, so the vectors of the field are walked in place, each with the
    // outcome expected of its flags.
    const std::pair<const std::vector<Flag>&, Want> groups[] = {
        {f.set, Want::Set}, {f.cleared, Want::Cleared}, {f.kept, Want::Kept}};
    for (const auto& [flags, want] : groups) {
      for (const Flag& flag : flags) table.push_back({flag.name, f.field, flag.bit, want});
    }
  }
  return table;
}

// Built during start-up from kFieldFlags, which must stay defined above it: within one source file
// such objects are initialised in order of definition, and the other order would read an
// unconstructed vector.
const std::vector<FlagCase> kFlagTable = flagTable();

// Starting records: what a fresh terminal has, every bit set (hardware flow control on,
// odd and sticky parity, 9600 baud, an input speed of its own) and every bit clear.
struct Start {
  std::string name;
  termios record;
};

// The records complement each other: a flag that must be set is proven by the record with every
// bit clear, one that must be cleared by the record with every bit set, and one that must be kept
// needs both.
std::vector<Start> startingRecords() {
  std::vector<Start> starts;

  testing::PtyPair pty;
  termios fresh{};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_EQ(::tcgetattr(pty.slave(), &fresh), 0);
  starts.push_back({"fresh terminal", fresh});

  termios ones;
  std::memset(&ones, 0xff, sizeof ones);
  // All ones in the speed bits is no baud rate, so they are emptied before a real speed is stored.
  ones.c_cflag &= ~CBAUD;
  cfsetispeed(&ones, B9600);
  cfsetospeed(&ones, B9600);
  starts.push_back({"every bit set", ones});

  termios zeros{};
  cfsetispeed(&zeros, B0);
  cfsetospeed(&zeros, B0);
  starts.push_back({"every bit clear", zeros});
  return starts;
}

TEST(PortSettings, LineSettingsSetClearAndKeepEachFlag) {
  for (const Start& start : startingRecords()) {
    SCOPED_TRACE(start.name);
    const termios line = makeLineSettings(start.record);
    for (const FlagCase& c : kFlagTable) {
      SCOPED_TRACE(c.name);
      // For a mask of several bits such as CIBAUD this is true if any bit is on, so Cleared
      // demands that the whole mask be zero.
      const bool now = (line.*c.field & c.flag) != 0;
      const bool before = (start.record.*c.field & c.flag) != 0;
      switch (c.want) {
        case Want::Set:
          EXPECT_TRUE(now);
          break;
        case Want::Cleared:
          EXPECT_FALSE(now);
          break;
        case Want::Kept:
          EXPECT_EQ(now, before);
          break;
      }
    }
    // The size is a value of two bits, not a flag: CS6 and CS7 each have one bit of CSIZE on and
    // would pass a non-zero test, so the masked value is compared with CS8.
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B4800));
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B4800));
  }
}

TEST(PortSettings, LineSettingsTouchNothingElse) {
  for (const Start& start : startingRecords()) {
    SCOPED_TRACE(start.name);
    // What the speed and the size may change, and what the table names.
    termios allowed = start.record;
    // Setting the speeds on a copy and taking the difference finds the bits they occupy, in
    // whichever field the C library keeps them, without naming them here.
    cfsetispeed(&allowed, B4800);
    cfsetospeed(&allowed, B4800);
    termios touched{};
    touched.c_iflag = allowed.c_iflag ^ start.record.c_iflag;
    touched.c_oflag = allowed.c_oflag ^ start.record.c_oflag;
    // CSIZE is added by hand because the speed calls leave it alone, so the difference would not
    // show it.
    touched.c_cflag = (allowed.c_cflag ^ start.record.c_cflag) | CSIZE;
    touched.c_lflag = allowed.c_lflag ^ start.record.c_lflag;
    for (const FlagCase& c : kFlagTable) {
      // Kept flags stay out of the mask, so the comparisons below cover them along with every bit
      // the table does not name.
      if (c.want != Want::Kept) touched.*c.field |= c.flag;
    }

    const termios line = makeLineSettings(start.record);
    EXPECT_EQ(line.c_iflag & ~touched.c_iflag, start.record.c_iflag & ~touched.c_iflag);
    EXPECT_EQ(line.c_oflag & ~touched.c_oflag, start.record.c_oflag & ~touched.c_oflag);
    EXPECT_EQ(line.c_cflag & ~touched.c_cflag, start.record.c_cflag & ~touched.c_cflag);
    EXPECT_EQ(line.c_lflag & ~touched.c_lflag, start.record.c_lflag & ~touched.c_lflag);
    EXPECT_EQ(line.c_line, start.record.c_line);
    EXPECT_EQ(std::memcmp(line.c_cc, start.record.c_cc, sizeof line.c_cc), 0)
        << "the special characters and VMIN/VTIME stay as they were";
  }
}

TEST(PortSettings, TimeoutSettingsOnlyZeroVminAndVtime) {
  for (const Start& start : startingRecords()) {
    SCOPED_TRACE(start.name);
    termios before = start.record;
    // Non-zero values make the zeroing visible even from the record with every bit clear, where
    // both are already 0.
    before.c_cc[VMIN] = 1;
    before.c_cc[VTIME] = 5;
    const termios t = makeTimeoutSettings(before);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    termios rest = t;
    // With the two entries put back, the whole record must match byte for byte, speeds included.
    rest.c_cc[VMIN] = before.c_cc[VMIN];
    rest.c_cc[VTIME] = before.c_cc[VTIME];
    EXPECT_EQ(std::memcmp(&rest, &before, sizeof rest), 0);
  }
}

TEST(PortSettings, SameButParityIgnoresOnlyTheParityFlags) {
  struct Case {
    const char* change;
    void (*apply)(termios&);
    bool same;
  };
  // Toggling with ^= changes the bit whatever its value. The cases that assign CS7 or 9600 baud
  // also differ from the base, which has CS8 and 4800 baud.
  const Case cases[] = {
      {"nothing", [](termios&) {}, true},
      {"PARENB", [](termios& t) { t.c_cflag ^= PARENB; }, true},
      {"PARODD", [](termios& t) { t.c_cflag ^= PARODD; }, true},
      {"CMSPAR", [](termios& t) { t.c_cflag ^= CMSPAR; }, true},
      {"all parity flags", [](termios& t) { t.c_cflag ^= PARENB | PARODD | CMSPAR; }, true},
      {"CSTOPB", [](termios& t) { t.c_cflag ^= CSTOPB; }, false},
      {"CS7", [](termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; }, false},
      {"CRTSCTS", [](termios& t) { t.c_cflag ^= CRTSCTS; }, false},
      {"output speed", [](termios& t) { cfsetospeed(&t, B9600); }, false},
      {"input speed", [](termios& t) { cfsetispeed(&t, B9600); }, false},
      {"ICRNL", [](termios& t) { t.c_iflag ^= ICRNL; }, false},
      {"OPOST", [](termios& t) { t.c_oflag ^= OPOST; }, false},
      {"ECHO", [](termios& t) { t.c_lflag ^= ECHO; }, false},
      {"VMIN", [](termios& t) { t.c_cc[VMIN] ^= 1; }, false},
      {"line discipline", [](termios& t) { t.c_line ^= 1; }, false},
  };
  for (const Start& start : startingRecords()) {
    const termios base = makeLineSettings(start.record);
    for (const Case& c : cases) {
      SCOPED_TRACE(start.name + ", changed: " + c.change);
      termios other = base;
      c.apply(other);
      EXPECT_EQ(sameButParity(base, other), c.same);
      // Asked both ways round, since the answer must not depend on which record comes first.
      EXPECT_EQ(sameButParity(other, base), c.same);
    }
  }
}

// A serial port as a driver leaves it after an earlier stty: 9600 baud in and out (the
// input speed in CIBAUD), hardware flow control on, a terminal's line discipline flags.
termios usedUart() {
  termios t{};
  t.c_iflag = ICRNL | IXON;
  t.c_oflag = OPOST | ONLCR;
  // Assigned before the speed calls below, as a later assignment would wipe the speed bits they
  // store in this field.
  t.c_cflag = CS8 | CREAD | HUPCL | CRTSCTS | (B9600 << kInputSpeedShift);
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_cc[VMIN] = 1;
  return t;
}

struct ReadBack {
  const char* what;
  void (*change)(termios&);  // what the driver made of the record asked for
  bool taken;
};

// What serial drivers hand back: bits they rewrite or do not support count for nothing;
// the line's speed, size, stop bits, parity (even, not stick parity) and receiver must
// read back as asked.
TEST(PortSettings, ASerialPortHasTakenTheLineWhenTheLineReadsBackAsAsked) {
  const ReadBack cases[] = {
      {"as asked", [](termios&) {}, true},
      {"the input speed written into CIBAUD",
       [](termios& t) { t.c_cflag |= static_cast<tcflag_t>(B4800) << kInputSpeedShift; }, true},
      {"hardware flow control dropped", [](termios& t) { t.c_cflag &= ~CRTSCTS; }, true},
      {"HUPCL dropped", [](termios& t) { t.c_cflag &= ~HUPCL; }, true},
      {"input flags normalised", [](termios& t) { t.c_iflag |= IGNPAR | IMAXBEL; }, true},
      {"local flags normalised", [](termios& t) { t.c_lflag |= NOFLSH; }, true},
      {"special characters rewritten", [](termios& t) { t.c_cc[VEOF] ^= 1; }, true},
      {"output at 9600 baud", [](termios& t) { cfsetospeed(&t, B9600); }, false},
      {"input at 9600 baud",
       [](termios& t) {
         // The old input speed is masked out first; OR-ing alone could blend two speeds into a
         // third value.
         t.c_cflag = (t.c_cflag & ~CIBAUD) | (static_cast<tcflag_t>(B9600) << kInputSpeedShift);
       },
       false},
      {"7 data bits", [](termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; }, false},
      {"one stop bit", [](termios& t) { t.c_cflag &= ~CSTOPB; }, false},
      {"no parity", [](termios& t) { t.c_cflag &= ~PARENB; }, false},
      {"odd parity", [](termios& t) { t.c_cflag |= PARODD; }, false},
      {"stick parity: the parity bit always 0", [](termios& t) { t.c_cflag |= CMSPAR; }, false},
      {"stick parity: the parity bit always 1", [](termios& t) { t.c_cflag |= CMSPAR | PARODD; },
       false},
      {"receiver off", [](termios& t) { t.c_cflag &= ~CREAD; }, false},
  };
  // The timeouts and the line settings change different parts of the record, so this one asks for
  // both. CRTSCTS and HUPCL are on in the used port and kept, which makes dropping them below a
  // real change.
  const termios wanted = makeLineSettings(makeTimeoutSettings(usedUart()));
  for (const ReadBack& c : cases) {
    SCOPED_TRACE(c.what);
    termios back = wanted;
    c.change(back);
    EXPECT_EQ(lineSettingsTaken(back, wanted), c.taken);
  }
}

TEST(PortSettings, ASerialPortHasTakenTheTimeoutsWhenVminAndVtimeReadBackAsAsked) {
  const ReadBack cases[] = {
      {"as asked", [](termios&) {}, true},
      {"CIBAUD rewritten", [](termios& t) { t.c_cflag &= ~CIBAUD; }, true},
      {"hardware flow control dropped", [](termios& t) { t.c_cflag &= ~CRTSCTS; }, true},
      {"input flags normalised", [](termios& t) { t.c_iflag |= IGNPAR; }, true},
      {"VMIN kept at 1", [](termios& t) { t.c_cc[VMIN] = 1; }, false},
      {"VTIME set", [](termios& t) { t.c_cc[VTIME] = 1; }, false},
  };
  // Only the timeouts differ from the used port here: CIBAUD still holds 9600 baud, so clearing it
  // is a real change, and the port's earlier VMIN of 1 has become 0, so reading back 1 means the
  // request did not take.
  const termios wanted = makeTimeoutSettings(usedUart());
  for (const ReadBack& c : cases) {
    SCOPED_TRACE(c.what);
    termios back = wanted;
    c.change(back);
    EXPECT_EQ(timeoutsTaken(back, wanted), c.taken);
  }
}

}  // namespace
}  // namespace brovik
