#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/abstract_socket.h"
#include "common/descriptors.h"
#include "common/qt_wait.h"
#include "common/test_windows.h"
#include "link/state/line_view.h"
#include "port/process/monotonic_clock.h"
#include "port/serial/serial_device.h"
#include "port/view/view_name.h"

namespace {

using brovik::LineView;
using brovik::ViewMode;
using brovik::testing::connectToAbstract;
using brovik::testing::waitUntil;

// The window's view of its line, as a local reader gets it while the window's event loop
// runs; nothing when no record comes within the time. A full backlog is tried again, as
// readers do, until the window has taken the connections before.
std::optional<LineView> readView(const std::string& name, int ms = 5000) {
  int fd = -1;
  waitUntil(
      [&] {
        fd = connectToAbstract(name);
        return fd >= 0 || errno != EAGAIN;
      },
      ms);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool ended = false;
  waitUntil(
      [&] {
        char chunk[2048];
        for (;;) {
          const ssize_t n = ::read(fd, chunk, sizeof chunk);
          if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
          }
          ended = n == 0;
          return ended;
        }
      },
      ms);
  ::close(fd);
  if (!ended) return std::nullopt;
  brovik::ParsedLineView parsed = brovik::parseLineView(text);
  EXPECT_TRUE(parsed.view) << parsed.error << "\n" << text;
  return parsed.view;
}

// The window on the real port layer with COM2 leading to an answering pseudo-terminal.
class LineViewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto device = brovik::serialDeviceAt(w_.peer.slavePath());
    ASSERT_TRUE(device);
    device_ = *device;
    name_ = brovik::lineViewName(device_.major, device_.minor);
    // The first refresh takes the name.
    ASSERT_TRUE(waitUntil([&] { return w_.form.lineView().service().fd() >= 0; }, 3000));
  }
  void TearDown() override {
    if (w_.state.mode != brovik::PollMode::Idle) w_.form.Stop->click();
  }

  std::int64_t now() const { return brovik::monotonicMs(); }

  brovik::testing::WindowOnPty w_;
  brovik::SerialDevice device_;
  std::string name_;
};

TEST_F(LineViewWindow, TellsWhatItShowsIdleThenPollingThenLinkLost) {
  std::optional<LineView> v = readView(name_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mode, ViewMode::Idle);
  EXPECT_EQ(v->port, 2);
  EXPECT_EQ(v->device, w_.peer.slavePath());
  EXPECT_EQ(v->deviceMajor, device_.major);
  EXPECT_EQ(v->deviceMinor, device_.minor);
  EXPECT_EQ(v->sent, 0U);
  EXPECT_FALSE(v->linkUp);  // "Нет связи" at start

  w_.form.Start->click();
  ASSERT_TRUE(waitUntil([&] { return w_.peer.polls().size() >= 5; }, 10000));
  ASSERT_TRUE(waitUntil([&] { return w_.form.RemikVkl[0]->isVisible(); }, 2000));
  v = readView(name_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mode, ViewMode::Polling);
  EXPECT_TRUE(v->linkUp);
  EXPECT_EQ(v->silentPolls, w_.state.silentPolls);
  EXPECT_GE(v->sent, 4U);
  EXPECT_EQ(v->answered, v->sent);
  EXPECT_EQ(v->garbled, 0U);
  EXPECT_EQ(v->lastPolls.size(), std::min<std::size_t>(v->sent, 10));
  for (const brovik::ViewPoll& p : v->lastPolls) {
    EXPECT_EQ(p.outcome, brovik::PollOutcome::Answered);
    EXPECT_EQ(p.status, 0x0005);
    EXPECT_TRUE(p.replyMs);
  }
  EXPECT_EQ(v->controllers, (std::vector<int>{1, 3}));  // the peer's 0x0005
  EXPECT_EQ(v->statusWord, 0x0005);
  ASSERT_TRUE(v->replyAgeMs);
  EXPECT_LT(*v->replyAgeMs, 3000);
  ASSERT_TRUE(v->tickMonoMs);
  EXPECT_LE(*v->tickMonoMs, v->nowMonoMs);
  EXPECT_LT(now() - *v->tickMonoMs, 3000);

  w_.peer.answering = false;
  ASSERT_TRUE(waitUntil(
      [&] { return w_.form.StatusBar1->panel(4)->text() == QString::fromUtf8("Нет связи"); },
      5000));
  waitUntil([] { return false; }, 1200);  // two more silent polls
  v = readView(name_);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->linkUp);
  EXPECT_GE(v->silentPolls, 2);
  EXPECT_LT(v->answered, v->sent);
  EXPECT_EQ(v->lastPolls.back().outcome, brovik::PollOutcome::Unanswered);
  ASSERT_TRUE(v->replyAgeMs);
  EXPECT_GE(*v->replyAgeMs, 1000);

  w_.form.Stop->click();
  ASSERT_TRUE(waitUntil([&] { return readView(name_)->mode == ViewMode::Idle; }, 3000));
}

// Readers that keep coming, some never reading, do not hold up the poll tick.
TEST_F(LineViewWindow, AFloodOfReadersLeavesThePollPeriodAlone) {
  w_.form.Start->click();
  ASSERT_TRUE(waitUntil([&] { return w_.peer.polls().size() >= 2; }, 10000));
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::thread flood([&] {
    std::vector<int> stalled;
    while (!stop) {
      const int fd = connectToAbstract(name_);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ++connections;
      if (stalled.size() < 200) {
        stalled.push_back(fd);  // connects and never reads
      } else {
        ::close(fd);
      }
    }
    for (const int fd : stalled) ::close(fd);
  });
  const std::size_t before = w_.peer.polls().size();
  waitUntil([] { return false; }, 4000);
  EXPECT_TRUE(brovik::testing::answersWithin(1000));
  stop = true;
  flood.join();
  const auto polls = w_.peer.polls();
  ASSERT_GE(polls.size(), before + 4);
  const double meanMs =
      std::chrono::duration<double, std::milli>(polls.back() - polls[before]).count() /
      static_cast<double>(polls.size() - 1 - before);
  EXPECT_GT(meanMs, 400.0);
  EXPECT_LT(meanMs, 800.0);
  EXPECT_GT(connections, 100);
  EXPECT_GT(w_.form.lineView().service().listener().answered(), 100U);
  // The view still answers after the flood.
  const std::optional<LineView> v = readView(name_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mode, ViewMode::Polling);
}

// Out of descriptors, a waiting reader does not keep the window busy: the notifier rests
// until the next refresh, and the reader is answered once descriptors are there again.
TEST_F(LineViewWindow, OutOfDescriptorsTheNotifierRests) {
  const int reader = connectToAbstract(name_);
  ASSERT_GE(reader, 0);
  const unsigned long wakeUpsBefore = w_.form.lineView().wakeUps();
  brovik::testing::DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.active());
  waitUntil([] { return false; }, 1500);
  ASSERT_TRUE(exhausted.restore());
  // Once per refresh (200 ms) at most; a notifier left on would wake it without end.
  EXPECT_LE(w_.form.lineView().wakeUps() - wakeUpsBefore, 20U);
  EXPECT_EQ(w_.form.lineView().service().listener().answered(), 0U);

  std::string text;
  ASSERT_TRUE(waitUntil(
      [&] {
        char chunk[2048];
        const ssize_t n = ::read(reader, chunk, sizeof chunk);
        if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        return n == 0;
      },
      3000));
  ::close(reader);
  EXPECT_TRUE(brovik::parseLineView(text).view) << text;
}

// Closing the window ends the view: its name is free.
TEST_F(LineViewWindow, ClosingTheWindowGivesTheNameUp) {
  ASSERT_TRUE(readView(name_));
  w_.form.FormClose();
  const int fd = connectToAbstract(name_);
  EXPECT_EQ(fd, -1);
  if (fd >= 0) ::close(fd);
}

}  // namespace
