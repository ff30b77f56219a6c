#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/pty_pair.h"
#include "common/temp_home.h"
#include "link/state/line.h"
#include "link/state/link_state.h"
#include "port/serial/posix_port.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;

// Where the port's open and setup put a failure that the test does not look at.
OpenFailure unchecked;
using Clock = std::chrono::steady_clock;
using testing::PtyPair;
using testing::TempHome;

// The port opened and configured as the gateway link uses it, on a pseudo-terminal whose
// master side plays the gateway.
class PortTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::mapPort(home_, "COM2", pty_.slaveName());
    handle_ = layer_.open("COM2", unchecked);
    ASSERT_NE(handle_, kNoPortHandle);
    ASSERT_TRUE(layer_.applyTimeouts(handle_, unchecked));
    ASSERT_TRUE(layer_.applyLineSettings(handle_, unchecked));
  }
  void TearDown() override { layer_.close(handle_); }

  struct Read {
    bool ok = false;
    std::string bytes;
    PortError error;
    std::chrono::milliseconds took{};
    std::optional<Clock::time_point> lastByte;
  };
  Read read(std::size_t count) {
    Read r;
    std::vector<std::uint8_t> buffer(count);
    ReadResult got;
    got.moved = 12345;
    const auto start = Clock::now();
    r.ok = layer_.read(handle_, buffer.data(), count, got, r.error);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LE(got.moved, count);
    r.bytes.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(got.moved, count));
    r.lastByte = got.lastByte;
    return r;
  }
  // Reads until the line is quiet, for a clean start of the next step.
  void drain() {
    while (!read(30).bytes.empty()) {
    }
  }

  TempHome home_;
  PtyPair pty_;
  PosixPortLayer layer_{home_.configHome()};
  int handle_ = kNoPortHandle;
};

// --- The three ways a read ends ------------------------------------------------------------

TEST_F(PortTransfer, ASilentLineEndsTheReadAfterTenPlusNMilliseconds) {
  const Read r = read(30);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "");
  EXPECT_GE(r.took, 35ms) << "10 + 30 ms";
  EXPECT_LT(r.took, 200ms);
}

TEST_F(PortTransfer, AFullBufferEndsTheReadAtOnce) {
  pty_.send(std::string(30, 'x'));
  ASSERT_TRUE(pty_.waitPendingAtSlave(30));
  const Read r = read(30);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, std::string(30, 'x'));
  EXPECT_LT(r.took, 25ms) << "no wait for a gap or the total time once N bytes are there";

  // More waiting than asked for: the read takes N and leaves the rest.
  pty_.send("0123456789abcdefghij");
  ASSERT_TRUE(pty_.waitPendingAtSlave(20));
  const Read first = read(10);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.bytes, "0123456789");
  EXPECT_LT(first.took, 25ms);
  EXPECT_EQ(read(30).bytes, "abcdefghij");
}

// A reply in two parts 1 ms apart, then a third part after 20 ms: the short gap goes on,
// the long one ends the read. The first part is waiting when the read begins, and the
// gateway starts the 1 ms pause once the reader has taken it, so that the parts do not
// reach the reader as one. A 1 ms pause on two busy cores is not always 1 ms, so the
// reply is sent up to 20 times and one clean run settles it; a read that ignored gaps would
// always take all three parts, one that ended at any gap would only ever take the first.
TEST_F(PortTransfer, AGapOfMoreThanThreeMillisecondsEndsTheRead) {
  std::vector<std::string> results;
  for (int attempt = 0; attempt < 20; ++attempt) {
    pty_.send("AAAAA");
    ASSERT_TRUE(pty_.waitPendingAtSlave(5));
    std::thread gateway([this]() {
      pty_.waitTakenAtSlave();
      const auto until = Clock::now() + 1ms;
      while (Clock::now() < until) {
      }
      pty_.send("BBBBB");
      std::this_thread::sleep_for(20ms);
      pty_.send("CCCCC");
    });
    const Read r = read(30);
    gateway.join();
    EXPECT_TRUE(r.ok);
    results.push_back(r.bytes);
    drain();
    if (r.bytes == "AAAAABBBBB") break;
  }
  EXPECT_EQ(results.back(), "AAAAABBBBB") << "all runs read: " << ::testing::PrintToString(results);
}

// --- What waits, and when it came ----------------------------------------------------------

TEST_F(PortTransfer, TellsTheBytesWaitingAndWhenTheLastReadByteCame) {
  std::size_t waiting = 99;
  PortError error;
  ASSERT_TRUE(layer_.waiting(handle_, waiting, error));
  EXPECT_EQ(waiting, 0U);

  const std::string reply = "\x10\x02\x04\x05\x00\x10\x03";
  ASSERT_EQ(::write(pty_.master(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  // The pseudo-terminal hands the bytes over at once, or soon after on a busy machine.
  for (int look = 0; look < 200 && waiting != reply.size(); ++look) {
    ASSERT_TRUE(layer_.waiting(handle_, waiting, error));
    if (waiting != reply.size()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(waiting, reply.size());

  const Clock::time_point before = Clock::now();
  const Read full = read(30);
  EXPECT_EQ(full.bytes, reply);
  ASSERT_TRUE(full.lastByte);
  EXPECT_GE(*full.lastByte, before);
  EXPECT_LE(*full.lastByte, Clock::now());
  ASSERT_TRUE(layer_.waiting(handle_, waiting, error));
  EXPECT_EQ(waiting, 0U);

  const Read none = read(6);
  EXPECT_EQ(none.bytes, "");
  EXPECT_FALSE(none.lastByte) << "a read that got nothing has no last byte";

  EXPECT_FALSE(layer_.timedLine(handle_)) << "a pseudo-terminal takes no time over a byte";
  EXPECT_FALSE(layer_.waiting(kNoPortHandle, waiting, error));
  EXPECT_EQ(error, PortError::fromErrno(EBADF));
}

// --- Bytes through the line --------------------------------------------------------------

TEST_F(PortTransfer, EveryByteValuePassesUntouchedBothWays) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);

  // Gateway to port: CR, LF, ^C, ^D, ^S/^Q, DEL, 0xff and the rest arrive as sent.
  pty_.send(all);
  std::vector<std::uint8_t> got;
  const auto end = Clock::now() + 5s;
  while (got.size() < all.size() && Clock::now() < end) {
    std::uint8_t buffer[30];
    ReadResult read;
    PortError error;
    ASSERT_TRUE(layer_.read(handle_, buffer, sizeof buffer, read, error));
    got.insert(got.end(), buffer, buffer + read.moved);
  }
  EXPECT_EQ(got, all);

  // Port to gateway: no CR/LF translation on the way out, and nothing echoed back.
  std::uint32_t moved = 0;
  PortError error;
  ASSERT_TRUE(layer_.write(handle_, all.data(), all.size(), moved, error));
  EXPECT_EQ(moved, all.size());
  EXPECT_EQ(pty_.receive(all.size(), 2s), all);
  EXPECT_TRUE(pty_.receive(1, 50ms).empty()) << "nothing more, no echo";
}

double threadCpuMilliseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST_F(PortTransfer, AWriteWaitsUntilThePortHasTakenEveryByteWithoutSpinning) {
  // Far more than a pseudo-terminal buffers, taken by a slow gateway.
  std::vector<std::uint8_t> block(256 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<std::uint8_t> received;
  std::thread gateway([&]() {
    std::this_thread::sleep_for(50ms);  // let the writer fill the buffer and wait
    while (received.size() < block.size()) {
      const auto chunk = pty_.receive(block.size() - received.size(), 5s);
      if (chunk.empty()) break;
      received.insert(received.end(), chunk.begin(), chunk.end());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::uint32_t moved = 0;
  PortError error;
  const double cpuBefore = threadCpuMilliseconds();
  const auto start = Clock::now();
  const bool ok = layer_.write(handle_, block.data(), block.size(), moved, error);
  const auto took = Clock::now() - start;
  const double cpu = threadCpuMilliseconds() - cpuBefore;
  const double wall = std::chrono::duration<double, std::milli>(took).count();
  gateway.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(moved, block.size());
  EXPECT_EQ(received, block);
  EXPECT_GE(took, 40ms) << "the write had to wait for the gateway";
  EXPECT_LT(cpu, 0.5 * wall) << "the writer waits in poll, it does not spin";
}

// The line stops taking output, as flow control held off or output stopped by the far
// end leaves it: the write gives up once the bytes' transmit time and a margin have
// passed, with ETIMEDOUT and the count the port took; it never waits for ever. A write
// that does wait is let go by starting the output again, so that the test ends.
TEST_F(PortTransfer, AWriteToAStoppedLineGivesUpWithEtimedout) {
  ASSERT_EQ(::tcflow(pty_.slave(), TCOOFF), 0);
  for (const std::size_t count : {std::size_t{6}, std::size_t{400}}) {
    SCOPED_TRACE(std::to_string(count) + " bytes");
    const std::vector<std::uint8_t> bytes(count, 0x55);
    std::uint32_t moved = 12345;
    PortError error;
    const auto start = Clock::now();
    auto write = std::async(std::launch::async, [&]() {
      return layer_.write(handle_, bytes.data(), bytes.size(), moved, error);
    });
    if (write.wait_for(10s) != std::future_status::ready) {
      ::tcflow(pty_.slave(), TCOON);
      write.wait();
      FAIL() << "the write waited for the stopped line";
    }
    const auto took = Clock::now() - start;
    EXPECT_FALSE(write.get());
    EXPECT_EQ(error, PortError::fromErrno(ETIMEDOUT));
    EXPECT_EQ(moved, 0u) << "the stopped line took nothing";
    EXPECT_GE(took, lineTransmitTime(count)) << "not before the bytes could have gone out";
  }

  // Once the line takes output again, so does the port.
  ASSERT_EQ(::tcflow(pty_.slave(), TCOON), 0);
  EXPECT_TRUE(pty_.receive(1, 50ms).empty()) << "nothing of the failed writes went out";
  const std::uint8_t frame[] = {1, 2, 3};
  std::uint32_t moved = 0;
  PortError error;
  EXPECT_TRUE(layer_.write(handle_, frame, sizeof frame, moved, error));
  EXPECT_EQ(pty_.receive(3, 2s), std::vector<std::uint8_t>({1, 2, 3}));
}

// --- Hang-ups and bad handles --------------------------------------------------------------

TEST_F(PortTransfer, TheFarEndClosingDuringAReadIsTheEndOfTheFile) {
  std::thread gateway([this]() {
    std::this_thread::sleep_for(20ms);
    pty_.closeMaster();
  });
  const Read r = read(1000);  // would otherwise wait a second
  gateway.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, (PortError{PortError::Kind::HandleEof, 0}));
  EXPECT_EQ(r.bytes, "");
  EXPECT_LT(r.took, 900ms) << "the hang-up ends the read, not the time";

  const Read after = read(30);
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.error.kind, PortError::Kind::HandleEof);

  std::uint32_t moved = 7;
  PortError error;
  const std::uint8_t byte = 1;
  EXPECT_FALSE(layer_.write(handle_, &byte, 1, moved, error));
  EXPECT_EQ(error, PortError::fromErrno(EIO)) << "a write to a hung-up line is a plain errno";
  EXPECT_EQ(moved, 0u);
}

TEST_F(PortTransfer, BytesThatCameBeforeTheHangUpAreStillRead) {
  pty_.send("abc");
  ASSERT_TRUE(pty_.waitPendingAtSlave(3));
  std::thread gateway([this]() {
    // Hang up as soon as the reader has taken the bytes, within its 3 ms gap.
    pty_.waitTakenAtSlave(2s);
    pty_.closeMaster();
  });
  const Read r = read(1000);
  gateway.join();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "abc");
}

TEST(PortTransferWithoutAPort, TransfersOnNoPortFailWithEbadf) {
  TempHome home;
  PosixPortLayer layer(home.configHome());
  std::uint8_t buffer[30] = {};
  ReadResult got;
  got.moved = 99;
  got.lastByte = Clock::now();
  PortError error;
  EXPECT_FALSE(layer.read(kNoPortHandle, buffer, sizeof buffer, got, error));
  EXPECT_EQ(error, PortError::fromErrno(EBADF));
  EXPECT_EQ(got.moved, 0u);
  EXPECT_FALSE(got.lastByte);

  std::uint32_t moved = 99;
  error = {};
  EXPECT_FALSE(layer.write(kNoPortHandle, buffer, 6, moved, error));
  EXPECT_EQ(error, PortError::fromErrno(EBADF));
  EXPECT_EQ(moved, 0u);

  layer.close(kNoPortHandle);  // nothing happens
}

}  // namespace
}  // namespace brovik
