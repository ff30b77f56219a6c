#include "port/serial/hold_back.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/pty_pair.h"
#include "common/temp_home.h"
#include "link/state/link_state.h"
#include "port/serial/posix_port.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PtyPair;
using testing::TempHome;

// A sysfs tree as the kernel lays it out for one tty: its class folder below its device,
// /sys/class/tty/<name> and /sys/dev/char/<major>:<minor> leading there, the device's
// driver, and the attributes given.
class FakeSys {
 public:
  explicit FakeSys(fs::path root) : root_(std::move(root)) {}
  fs::path root() const { return root_; }

  // attributes: of the tty ("rx_trig_bytes") or, with "device/" before the name, of its
  // device ("device/latency_timer").
  void tty(const std::string& name, dev_t number, const std::string& bus, const std::string& driver,
           const std::vector<std::pair<std::string, std::string>>& attributes = {}) {
    const fs::path device = root_ / "devices/platform/host" / name / "port";
    const fs::path dir = device / "tty" / name;
    fs::create_directories(dir);
    if (!driver.empty()) {
      const fs::path drivers = root_ / "bus" / bus / "drivers" / driver;
      fs::create_directories(drivers);
      link(device / "driver", drivers);
    }
    link(dir / "device", device);
    link(root_ / "class/tty" / name, dir);
    link(root_ / "dev/char" /
             (std::to_string(::major(number)) + ":" + std::to_string(::minor(number))),
         dir);
    for (const auto& [attribute, value] : attributes) {
      const fs::path file = attribute.starts_with("device/")
                                ? device / attribute.substr(std::string("device/").size())
                                : dir / attribute;
      std::ofstream(file) << value << "\n";
    }
  }

 private:
  static void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target.lexically_relative(at.parent_path()), at);
  }
  fs::path root_;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* name;
  const char* tty;
  const char* bus;
  const char* driver;
  std::optional<int> uartType;  // from TIOCGSERIAL
  Attributes attributes;
  std::chrono::microseconds expected;
};

// A port of the 8250 driver on the platform bus with the receive trigger given (nullptr:
// no trigger file).
Case uart8250(const char* name, const char* tty, std::optional<int> uartType, const char* trigger,
              std::chrono::microseconds expected) {
  Attributes attributes;
  if (trigger != nullptr) attributes.emplace_back("rx_trig_bytes", trigger);
  return {name, tty, "platform", "serial8250", uartType, attributes, expected};
}

// An FTDI adapter, ttyUSB0, with the latency timer given (nullptr: no latency file).
Case ftdi(const char* name, std::optional<int> uartType, const char* latency,
          std::chrono::microseconds expected) {
  Attributes attributes;
  if (latency != nullptr) attributes.emplace_back("device/latency_timer", latency);
  return {name, "ttyUSB0", "usb-serial", "ftdi_sio", uartType, attributes, expected};
}

// 16550A is serial type 4, a 16550 without a working FIFO 3, the Cirrus UART 5, the 8250
// infrared port 23, the last 8250 type with a FIFO 30 (a Freescale 16550), a PXA UART 31.
const std::vector<Case> kCases = {
    uart8250("8250, 16550A, default trigger", "ttyS0", 4, "8", 20ms),
    uart8250("8250, 16550A, trigger 1", "ttyS0", 4, "1", 2500us),
    uart8250("8250, 16550A, trigger 2", "ttyS0", 4, "2", 20ms),
    uart8250("8250, 16550A, trigger 4", "ttyS0", 4, "4", 20ms),
    {"8250, 16550A, trigger 14", "ttyS0", "pnp", "serial", 4, {{"rx_trig_bytes", "14"}}, 20ms},
    uart8250("8250, 16550A, no trigger file", "ttyS1", 4, nullptr, 20ms),
    uart8250("8250, 16550A, unreadable trigger", "ttyS1", 4, "eight", 20ms),
    uart8250("8250, 16550 without FIFO", "ttyS1", 3, "8", 0ms),
    uart8250("8250, Cirrus UART", "ttyS1", 5, nullptr, 0ms),
    uart8250("8250, infrared port", "ttyS1", 23, nullptr, 0ms),
    uart8250("8250, Freescale 16550 with 64-byte FIFO", "ttyS2", 30, "16", 20ms),
    uart8250("8250, no UART", "ttyS3", 0, nullptr, 0ms),
    uart8250("ttyS without a serial type", "ttyS3", std::nullopt, nullptr, 0ms),
    {"PXA UART", "ttyS0", "platform", "pxa2xx-uart", 31, {}, 0ms},
    {"a UART of another name", "ttySAC0", "platform", "s3c-uart", 4, {}, 0ms},
    ftdi("FTDI, default latency", std::nullopt, "16", 17ms),
    ftdi("FTDI, latency 1 ms", std::nullopt, "1", 2ms),
    ftdi("FTDI, latency 0 ms", std::nullopt, "0", 1ms),
    ftdi("FTDI, latency 19 ms", std::nullopt, "19", 20ms),
    ftdi("FTDI, latency 20 ms, limited", std::nullopt, "20", 20ms),
    ftdi("FTDI, latency 255 ms, limited", std::nullopt, "255", 20ms),
    ftdi("FTDI, no latency file", std::nullopt, nullptr, 17ms),
    ftdi("FTDI with a serial type", 4, "2", 3ms),
    {"CH340",
     "ttyUSB1",
     "usb-serial",
     "ch341-uart",
     std::nullopt,
     {{"device/latency_timer", "16"}},
     0ms},
    {"CP210x", "ttyUSB2", "usb-serial", "cp210x", std::nullopt, {}, 0ms},
    {"PL2303", "ttyUSB3", "usb-serial", "pl2303", std::nullopt, {}, 0ms},
    {"CDC ACM", "ttyACM0", "usb", "cdc_acm", std::nullopt, {{"rx_trig_bytes", "8"}}, 0ms},
    {"a tty without a driver", "ttyUSB4", "usb-serial", "", std::nullopt, {}, 0ms},
};

TEST(HoldBack, FollowsTheDriverAndItsSettings) {
  TempHome home;
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSys sys(home.root() / ("sys" + std::to_string(n++)));
    const dev_t number = ::makedev(4, 64);
    sys.tty(c.tty, number, c.bus, c.driver, c.attributes);
    const HoldBack found = holdBackOf(number, c.uartType, sys.root());
    EXPECT_EQ(found.time, c.expected);
    EXPECT_EQ(found.reason.empty(), c.expected == 0ms) << found.reason;
    if (c.expected != 0ms) {
      EXPECT_EQ(found.reason.rfind(c.tty, 0), 0u) << found.reason;
    }
    // Another device number is not this tty.
    EXPECT_EQ(holdBackOf(::makedev(4, 65), c.uartType, sys.root()).time, 0ms);
  }
}

TEST(HoldBack, TheReasonNamesWhatHoldsTheBytes) {
  TempHome home;
  FakeSys sys(home.root() / "sys");
  sys.tty("ttyS0", ::makedev(4, 64), "platform", "serial8250", {{"rx_trig_bytes", "8"}});
  sys.tty("ttyS1", ::makedev(4, 65), "platform", "serial8250");
  sys.tty("ttyS2", ::makedev(4, 66), "platform", "serial8250", {{"rx_trig_bytes", "1"}});
  sys.tty("ttyUSB0", ::makedev(188, 0), "usb-serial", "ftdi_sio", {{"device/latency_timer", "4"}});
  sys.tty("ttyUSB1", ::makedev(188, 1), "usb-serial", "ftdi_sio");
  EXPECT_EQ(holdBackOf(::makedev(4, 64), 4, sys.root()).reason,
            "ttyS0, a 16550A-family UART with a receive trigger of 8 bytes");
  EXPECT_EQ(holdBackOf(::makedev(4, 65), 4, sys.root()).reason,
            "ttyS1, a 16550A-family UART with a receive trigger of unknown");
  EXPECT_EQ(holdBackOf(::makedev(4, 66), 4, sys.root()).reason,
            "ttyS2, a 16550A-family UART with a receive trigger of 1 byte");
  EXPECT_EQ(holdBackOf(::makedev(188, 0), std::nullopt, sys.root()).reason,
            "ttyUSB0, an FTDI adapter with a latency timer of 4 ms");
  EXPECT_EQ(holdBackOf(::makedev(188, 1), std::nullopt, sys.root()).reason,
            "ttyUSB1, an FTDI adapter with a latency timer of unknown, taken as 16 ms");
  EXPECT_EQ(holdBackText(10ms), "10 ms");
  EXPECT_EQ(holdBackText(2500us), "2.5 ms");
}

// The pause between two handovers of a reply by a UART with a receive FIFO: the bytes below
// the trigger come a character (2.5 ms) apart and wait 4 characters after the last.
TEST(HoldBack, TheLongestGapOfAReplyFollowsTheTrigger) {
  struct Gap {
    int trigger, bytes;
    std::chrono::microseconds gap;
  };
  const Gap cases[] = {
      {1, 7, 2500us},    // every byte as it comes
      {4, 4, 0us},       // one piece at the trigger
      {4, 5, 12500us},   // 4, then 1 byte
      {4, 7, 17500us},   // 4, then 3 bytes: the longest below 10 bytes
      {4, 8, 10000us},   // 4 and 4, a trigger's time apart
      {4, 9, 12500us},   // 4, 4, then 1 byte
      {8, 7, 0us},       // below the trigger: one piece after the time-out
      {8, 8, 0us},       //
      {8, 9, 12500us},   // 8, then 1 byte
      {8, 15, 27500us},  // 8, then 7 bytes: beyond what the hold-back covers
      {14, 9, 0us},      //
      {14, 16, 15000us}  // 14, then 2 bytes
  };
  for (const Gap& c : cases) {
    EXPECT_EQ(uartLongestGap(c.trigger, c.bytes), c.gap)
        << c.bytes << " bytes at a trigger of " << c.trigger;
  }
}

TEST(HoldBack, APseudoTerminalHoldsNothingBack) {
  PtyPair pty;
  const HoldBack found = detectHoldBack(pty.slave());
  EXPECT_EQ(found.time, 0ms);
  EXPECT_EQ(found.reason, "");
  EXPECT_EQ(detectHoldBack(-1).time, 0ms);
}

// --- The port layer widens the read rule by the hold-back of the port it opened ------------

// A pseudo-terminal that the sysfs tree at sysRoot calls an FTDI adapter with the given
// latency timer.
class HeldBackPort : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat(pty_.slaveName().c_str(), &st), 0);
    sys_.tty("ttyUSB0", st.st_rdev, "usb-serial", "ftdi_sio", {{"device/latency_timer", "16"}});
    testing::mapPort(home_, "COM2", pty_.slaveName());
    OpenFailure failure;
    handle_ = layer_.open("COM2", failure);
    ASSERT_NE(handle_, kNoPortHandle);
    ASSERT_TRUE(layer_.applyTimeouts(handle_, failure));
    ASSERT_TRUE(layer_.applyLineSettings(handle_, failure));
  }
  void TearDown() override { layer_.close(handle_); }

  std::string read(std::size_t count, std::chrono::milliseconds& took) {
    std::vector<std::uint8_t> buffer(count);
    ReadResult got;
    PortError error;
    const auto start = Clock::now();
    EXPECT_TRUE(layer_.read(handle_, buffer.data(), count, got, error));
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::string(buffer.begin(), buffer.begin() + got.moved);
  }

  TempHome home_;
  PtyPair pty_;
  FakeSys sys_{home_.root() / "sys"};
  PosixPortLayer layer_{home_.configHome(), home_.root() / "sys"};
  int handle_ = kNoPortHandle;
};

TEST_F(HeldBackPort, TheHoldBackIsFoundAtOpenAndForgottenAtClose) {
  EXPECT_EQ(layer_.holdBack(handle_).time, 17ms);
  EXPECT_EQ(layer_.holdBack(handle_).reason,
            "ttyUSB0, an FTDI adapter with a latency timer of 16 ms");
  layer_.close(handle_);
  EXPECT_EQ(layer_.holdBack(handle_).time, 0ms);
  handle_ = kNoPortHandle;

  PosixPortLayer plain(home_.configHome());
  OpenFailure failure;
  const int handle = plain.open("COM2", failure);
  ASSERT_NE(handle, kNoPortHandle);
  EXPECT_EQ(plain.holdBack(handle).time, 0ms) << "the machine's own sysfs knows no such tty";
  plain.close(handle);
}

TEST_F(HeldBackPort, ASilentReadLastsTheTotalWidenedByTheHoldBack) {
  std::chrono::milliseconds took{};
  EXPECT_EQ(read(30, took), "");
  EXPECT_GE(took, 56ms) << "10 + 30 + 17 ms";
  EXPECT_LT(took, 300ms);
}

// A pause of 8 ms ends a read on a line without hold-back; with 17 ms held back the gap is
// 20 ms and the read goes on. A pause that grows past 20 ms on a busy machine would end it,
// so the reply is sent up to 5 times and one whole read settles it.
TEST_F(HeldBackPort, APauseWithinTheWidenedGapDoesNotEndTheRead) {
  std::vector<std::string> results;
  Clock::duration gap{};
  for (int attempt = 0; attempt < 5; ++attempt) {
    pty_.send("AAAAA");
    ASSERT_TRUE(pty_.waitPendingAtSlave(5));
    std::thread gateway([this]() {
      pty_.waitTakenAtSlave();
      std::this_thread::sleep_for(8ms);
      pty_.send("BBBBB");
    });
    std::chrono::milliseconds took{};
    results.push_back(read(10, took));
    gap = layer_.longestGap();
    gateway.join();
    while (!read(30, took).empty()) {  // a clean start for the next attempt
    }
    if (results.back() == "AAAAABBBBB") break;
  }
  EXPECT_EQ(results.back(), "AAAAABBBBB") << ::testing::PrintToString(results);
  // The pause that the read bridged, as it saw the two pieces come: 8 ms, less what the
  // host kept the reader from taking the time of the first piece at once.
  EXPECT_GE(gap, 2ms);

  // Bytes all there when the read begins come in one piece.
  pty_.send("CCCCCCCCCC");
  ASSERT_TRUE(pty_.waitPendingAtSlave(10));
  std::chrono::milliseconds took{};
  EXPECT_EQ(read(10, took), "CCCCCCCCCC");
  EXPECT_EQ(layer_.longestGap(), Clock::duration::zero());
}

}  // namespace
}  // namespace brovik
