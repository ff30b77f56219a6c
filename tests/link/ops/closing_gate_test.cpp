// The closing gate: every call of the port layer reaches the port while the gate is open,
// and none does once the program has closed it.

#include "link/ops/closing_gate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "common/fakes.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;
using testing::FakeBoxes;
using testing::FakePort;
using testing::RecordingLog;

// The error is looked at before ok, so a call that reports success but still fills in an error
// reads "ok with errno 9" and matches no expected text. A false result with no error set reads
// "failed without a cause" and stands out the same way.
std::string resultText(bool ok, const PortError& error) {
  if (error.kind == PortError::Kind::None) return ok ? "ok" : "failed without a cause";
  return (ok ? "ok with errno " : "errno ") + std::to_string(error.sysErrno);
}

// The same wording for calls that report through OpenFailure, where failed() decides whether a
// cause was given.
std::string resultText(bool ok, const OpenFailure& failure) {
  if (!failure.failed()) return ok ? "ok" : "failed without a cause";
  return (ok ? "ok with errno " : "errno ") + std::to_string(failure.sysErrno);
}

// One row of the table: the same call is run once against an open gate and once against a closed
// one, and its text is compared whole. Errno 9 in the closed texts is EBADF, as for a handle that
// is not open.
struct Call {
  const char* name;
  std::function<std::string(PortLayer&)> make;  // makes the call, tells what it gave
  std::string open;                             // while the gate is open
  std::string closed;                           // once it is closed
};

// A call that sets the port up on handle 3 and only succeeds or fails.
std::function<std::string(PortLayer&)> settingCall(bool (PortLayer::*set)(int, OpenFailure&)) {
  // The member pointer is captured by value because the returned function is called long after
  // settingCall has returned.
  return [set](PortLayer& port) {
    OpenFailure failure;
    const bool ok = (port.*set)(3, failure);
    return resultText(ok, failure);
  };
}

// The rows run in this order on one fixture: the open that yields handle 3 comes first, and its
// close follows the rows that use it. The open-gate test counts one write, one read and one close,
// so a further row making such a call changes those counts.
const std::vector<Call> kCalls = {
    {"open",
     [](PortLayer& port) {
       OpenFailure failure;
       // The handle is part of the text, so a refused open must also give exactly -1.
       const int handle = port.open("COM2", failure);
       return std::to_string(handle) + " " + resultText(handle >= 0, failure);
     },
     "3 ok", "-1 errno 9"},
    {"applyTimeouts", settingCall(&PortLayer::applyTimeouts), "ok", "errno 9"},
    {"applyLineSettings", settingCall(&PortLayer::applyLineSettings), "ok", "errno 9"},
    // A write and a read of four bytes on handle 3: how many moved, and how it ended; for
    // the read, when its last byte came.
    {"write",
     [](PortLayer& port) {
       const std::uint8_t bytes[4] = {1, 2, 3, 4};
       // Starts at 7, which neither expected text contains: a call that leaves the count untouched
       // shows as "7" instead of 4 or 0.
       std::uint32_t moved = 7;
       PortError error;
       const bool ok = port.write(3, bytes, sizeof bytes, moved, error);
       return std::to_string(moved) + " " + resultText(ok, error);
     },
     "4 ok", "0 errno 9"},
    {"read",
     [](PortLayer& port) {
       std::uint8_t bytes[4] = {};
       ReadResult got;
       // Both fields start with stale values, 7 bytes and 9 s. The open gate must replace them
       // with 3 and 5 s, the closed one must reset them to 0 and no time.
       got.moved = 7;
       got.lastByte = std::chrono::steady_clock::time_point{} + 9s;
       PortError error;
       const bool ok = port.read(3, bytes, sizeof bytes, got, error);
       const std::string last =
           got.lastByte ? std::to_string(got.lastByte->time_since_epoch() / 1s) + " s" : "none";
       return std::to_string(got.moved) + " " + resultText(ok, error) + ", last byte " + last;
     },
     "3 ok, last byte 5 s", "0 errno 9, last byte none"},
    {"waiting",
     [](PortLayer& port) {
       std::size_t count = 7;
       PortError error;
       const bool ok = port.waiting(3, count, error);
       return std::to_string(count) + " " + resultText(ok, error);
     },
     "4 ok", "0 errno 9"},
    {"timedLine", [](PortLayer& port) { return port.timedLine(3) ? "timed" : "untimed"; }, "timed",
     "untimed"},
    {"serialDevice",
     [](PortLayer& port) {
       const auto device = port.serialDevice("COM2", 3);
       return device ? device->path.string() : "none";
     },
     "/dev/ttyS1", "none"},
    {"close",
     [](PortLayer& port) {
       // Close returns nothing to compare, so its effect shows only in the port's list of closed
       // handles, which both tests check after the loop.
       port.close(3);
       return "";
     },
     "", ""},
    {"describe", [](PortLayer& port) { return port.describe(PortError::fromErrno(EIO)); },
     "Ошибка ввода/вывода", "Ошибка ввода/вывода"},
};

class ClosingGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_.gateway = [](std::vector<std::uint8_t>& bytes) {
      bytes = {0xAA, 0xBB, 0xCC};
      return PortError{};
    };
    // A single entry, used up by the one waiting call: an empty list afterwards shows that the
    // call arrived, a remaining entry that it did not.
    port_.waitingBytes = {4};
    port_.lastByte = std::chrono::steady_clock::time_point{} + 5s;
    // Set to true so that the open answer differs from the closed gate's "untimed".
    port_.timed = true;
    port_.device = SerialDevice{"/dev/ttyS1", 4, 65, 20};
  }

  LinkState state_;
  FakePort port_;
  FakeBoxes boxes_{state_};
  RecordingLog log_;
  // Declared last because it is built from the port, boxes and log above, and members are
  // initialised in declaration order.
  ClosingGate gate_{port_, boxes_, log_};
};

TEST_F(ClosingGateTest, EveryCallReachesThePortWhileTheGateIsOpen) {
  for (const Call& call : kCalls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(call.make(gate_.port()), call.open);
  }
  EXPECT_EQ(port_.opened, std::vector<std::string>{"COM2"});
  EXPECT_EQ(port_.writes.size(), 1U);
  EXPECT_EQ(port_.reads, 1);
  EXPECT_TRUE(port_.waitingBytes.empty());
  EXPECT_EQ(port_.closed, std::vector<int>{3});
}

// The texts alone could match even if a call slipped through, so the fake's own records are
// checked too.
TEST_F(ClosingGateTest, NoCallReachesThePortOnceTheGateIsClosed) {
  gate_.close();
  for (const Call& call : kCalls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(call.make(gate_.port()), call.closed);
  }
  EXPECT_TRUE(port_.opened.empty());
  EXPECT_TRUE(port_.writes.empty());
  EXPECT_EQ(port_.reads, 0);
  EXPECT_EQ(port_.waitingBytes.size(), 1U);
  EXPECT_TRUE(port_.closed.empty());
}

TEST_F(ClosingGateTest, BoxesAndRecordsPassOnlyWhileTheGateIsOpen) {
  gate_.boxes().showErrorBox(BoxOwner::Application, "text", "caption");
  gate_.boxes().tellCause("cause");
  gate_.log().WriteLogRecord(LogEvent::PollingOn, LocalStamp{}, 2);
  gate_.close();
  // Repeats the three calls after the close; the counts below must stay at one each.
  gate_.boxes().showErrorBox(BoxOwner::Application, "text", "caption");
  gate_.boxes().tellCause("cause after the close");
  gate_.log().WriteLogRecord(LogEvent::PollingOff, LocalStamp{}, 2);
  EXPECT_EQ(boxes_.shown.size(), 1U);
  EXPECT_EQ(boxes_.causes, std::vector<std::string>{"cause"});
  EXPECT_EQ(log_.records.size(), 1U);
}

}  // namespace
}  // namespace brovik
