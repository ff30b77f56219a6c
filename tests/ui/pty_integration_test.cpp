/*
 * Drives a real window over a pseudo-terminal through one life of the link: start, steady polling,
 * silence, stop and a second start. The peer's recorded polls show what went out on the line,
 * while the log file, lamps and status panel show what the window made of it. Waiting is done in
 * waitUntil, so the window's timers keep running.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/qt_wait.h"
#include "common/test_windows.h"
#include "log/cp1251.h"

namespace {

using brovik::testing::waitUntil;

std::string readLog(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The log holds Windows-1251 bytes, so the UTF-8 text is converted before the byte search;
// unconverted Cyrillic would not match.
bool logHas(const std::filesystem::path& path, const char* utf8) {
  return readLog(path).find(brovik::toWindows1251(utf8)) != std::string::npos;
}

TEST(PtyIntegration, PollsAnsweringGatewayAndLogsTheLink) {
  brovik::testing::WindowOnPty w;
  auto& home = w.home;
  auto& peer = w.peer;
  auto& state = w.state;
  auto& form = w.form;

  form.Start->click();
  ASSERT_NE(state.portHandle, brovik::kNoPortHandle);
  ASSERT_TRUE(waitUntil([&] { return peer.polls().size() >= 6; }, 10000));
  const auto polls = peer.polls();
  // The mean is taken over gaps, one fewer than the polls: six polls span five periods.
  const double meanMs =
      std::chrono::duration<double, std::milli>(polls.back() - polls.front()).count() /
      static_cast<double>(polls.size() - 1);
  EXPECT_GT(meanMs, 400.0);
  EXPECT_LT(meanMs, 800.0);
  EXPECT_TRUE(logHas(home.logPath(), " Передача  импульсов включена, СОМ порт № 2"));
  EXPECT_TRUE(logHas(home.logPath(), " Связь установлена, СОМ порт № 2"));
  ASSERT_TRUE(waitUntil([&] { return form.RemikVkl[0]->isVisible(); }, 2000));
  EXPECT_TRUE(form.RemikVkl[2]->isVisible());
  EXPECT_FALSE(form.RemikVkl[1]->isVisible());
  EXPECT_EQ(form.StatusBar1->panel(4)->text(), QString::fromUtf8("Связь установлена"));

  peer.answering = false;
  ASSERT_TRUE(waitUntil(
      [&] { return logHas(home.logPath(), " Чего-то связь пропала, СОМ порт № 2"); }, 5000));
  ASSERT_TRUE(waitUntil(
      [&] { return form.StatusBar1->panel(4)->text() == QString::fromUtf8("Нет связи"); }, 2000));

  form.Stop->click();
  EXPECT_TRUE(logHas(home.logPath(), " Передача  импульсов отключена, СОМ порт № 2"));
  EXPECT_EQ(state.portHandle, brovik::kNoPortHandle);
  const std::size_t pollsAtStop = peer.polls().size();
  // The condition is never true, so this only lets the event loop run for 1.5 s, long enough for a
  // poll timer still sending to show up in the count.
  waitUntil([] { return false; }, 1500);
  EXPECT_EQ(peer.polls().size(), pollsAtStop);
  // Start again on the same pseudo-terminal: the port opens and configures again.
  peer.answering = true;
  form.Start->click();
  EXPECT_NE(state.portHandle, brovik::kNoPortHandle);
  EXPECT_EQ(state.errorBoxCount, 0);
  EXPECT_TRUE(waitUntil([&] { return peer.polls().size() > pollsAtStop; }, 3000));
  form.Stop->click();
}

}  // namespace
