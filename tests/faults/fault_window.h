#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/answering_peer.h"
#include "common/box_recorder.h"
#include "common/box_texts.h"
#include "common/descriptors.h"
#include "common/fakes.h"
#include "common/pty_pair.h"
#include "common/qt_wait.h"
#include "common/stderr_capture.h"
#include "common/temp_home.h"
#include "common/watchdog.h"
#include "link/state/link_state.h"
#include "log/cp1251.h"
#include "log/event_log.h"
#include "port/serial/posix_port.h"
#include "ui/tform1.h"

namespace brovik::testing {

namespace fs = std::filesystem;
using Box = BoxRecorder::Box;

// The error boxes of port 2, as the operator reads them (box_texts.h).
inline Box box(const BoxText& b) {
  return {std::string(b.text), std::string(b.caption)};
}
inline const Box kOpenFailedBox = box(kOpenFailedBoxText);
inline const Box kTimeoutsFailedBox = box(kTimeoutsFailedBoxText);
inline const Box kLineSettingsFailedBox = box(kLineSettingsFailedBoxText);
inline const Box kWriteFailedBox = box(kWriteFailedBoxText);
inline const Box kReadEofBox = box(kReadEofBoxText);

// The system-error box of a write that failed with errno e (the tests run in the C
// locale, so its caption is the C library's English text).
inline Box systemErrorBox(int e) {
  return {std::string(kSystemErrorBoxText), ::strerror(e)};
}

// The three boxes of a failed open, in their order.
inline const std::vector<Box> kOpenFailureBoxes{kOpenFailedBox, kTimeoutsFailedBox,
                                                kLineSettingsFailedBox};

// Lines of the log with the window's clock standing at 5 March, 9:07:04, port 2.
inline constexpr std::string_view kRunSeparatorLine = "                ...";
inline constexpr std::string_view kLoadedLine = "5-3, 9:7:4, Загрузка программы Brovik";
inline constexpr std::string_view kPollingOnLine =
    "5-3, 9:7:4,  Передача  импульсов включена, СОМ порт № 2";
inline constexpr std::string_view kPollingOffLine =
    "5-3, 9:7:4,  Передача  импульсов отключена, СОМ порт № 2";
inline constexpr std::string_view kLinkEstablishedLine =
    "5-3, 9:7:4,  Связь установлена, СОМ порт № 2";
inline constexpr std::string_view kLinkLostLine =
    "5-3, 9:7:4,  Чего-то связь пропала, СОМ порт № 2";

// A log file that holds these lines: Windows-1251, CR LF between lines, none at the end.
inline std::string logFileOf(const std::vector<std::string_view>& lines) {
  std::string text;
  for (std::string_view line : lines) {
    if (!text.empty()) text += "\r\n";
    text += toWindows1251(line);
  }
  return text;
}

// A line as a record appends it to an existing file.
inline std::string appendedLine(std::string_view line) {
  return "\r\n" + toWindows1251(line);
}

// Names each test of a table after its case's name.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

inline std::string currentTestName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name();
}

inline std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fault test: the real window on the real port layer and log file, in a temporary
// home, with COM2 leading to a pseudo-terminal whose far end the test controls. Every
// box is noted and closed as it comes. The process's descriptors are the same after the
// test as before it, and a test that hangs ends the run.
class FaultTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kTimeLimit{60};
  static constexpr int kAnswerMs = 3000;  // the window answers a queued call within this

  void TearDown() override {
    if (form_ != nullptr && state_.portHandle != kNoPortHandle) {
      port_->close(state_.portHandle);  // as the program gives the port back at its end
      state_.portHandle = kNoPortHandle;
    }
    form_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    log_.reset();
    port_.reset();
    peers_.clear();
    const auto after = openDescriptors();
    EXPECT_EQ(after.size(), descriptorsBefore_.size())
        << "descriptors left open or closed:\n"
        << descriptorChanges(descriptorsBefore_, after);
  }

  AnsweringPeer& peer() { return *peers_.back(); }
  // A new far end on a pseudo-terminal of its own; the earlier ones stay as they are.
  AnsweringPeer& newPeer() { return *peers_.emplace_back(std::make_unique<AnsweringPeer>()); }

  // Opens the window, logging to logPath. COM2 leads to the far end unless the test has
  // mapped it already.
  void openWindow(const fs::path& logPath) {
    if (!fs::is_symlink(fs::symlink_status(home_.portMap() / "COM2")))
      mapPort(home_, "COM2", peer().slavePath());
    port_ = std::make_unique<PosixPortLayer>();
    log_ = std::make_unique<EventLogFile>(logPath);
    form_ = std::make_unique<TForm1>(state_, *port_, *log_, clock_);
    form_->show();
  }
  void openWindow() { openWindow(home_.logPath()); }

  // Clicks a button as the operator can: once the refresh has enabled it.
  void click(QPushButton* button) {
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }, kAnswerMs))
        << button->objectName().toStdString() << " stays disabled";
    button->click();
  }

  // Clicks Start on a port that cannot be opened: the three open boxes, the mode
  // PortFailed. Returns what the program said on standard error meanwhile.
  std::string startFailsToOpen() {
    std::string diagnostic;
    {
      StderrCapture standardError;
      click(form_->Start);
      diagnostic = standardError.text();
    }
    EXPECT_EQ(boxes_.boxes(), kOpenFailureBoxes);
    EXPECT_EQ(state_.mode, PollMode::PortFailed);
    return diagnostic;
  }

  // Checks that the window's event loop answers a queued call within 3 s.
  void expectResponsive(const char* when) {
    EXPECT_TRUE(answersWithin(kAnswerMs)) << "the window did not answer within 3 s " << when;
  }

  // Runs the event loop for ms, checking now and then that the window answers.
  void runAnswering(int ms, const char* when) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
      waitUntil([] { return false; }, 250);
      expectResponsive(when);
    }
  }

  bool waitForPolls(AnsweringPeer& far, std::size_t count, int ms) {
    return waitUntil([&] { return far.polls().size() >= count; }, ms);
  }

  bool waitForLog(const fs::path& path, const std::string& content, int ms) {
    return waitUntil([&] { return fileBytes(path) == content; }, ms);
  }

  std::string panelText(int panel) const {
    return form_->StatusBar1->panel(panel)->text().toStdString();
  }

  const std::map<int, std::string> descriptorsBefore_ = openDescriptors();
  Watchdog watchdog_{kTimeLimit, currentTestName()};
  TempHome home_;
  BoxRecorder boxes_;
  LinkState state_;
  FakeClock clock_;  // the records' time stamp stands still; the timers run for real
  std::vector<std::unique_ptr<AnsweringPeer>> peers_ = [] {
    std::vector<std::unique_ptr<AnsweringPeer>> first;
    first.push_back(std::make_unique<AnsweringPeer>());
    return first;
  }();
  std::unique_ptr<PosixPortLayer> port_;
  std::unique_ptr<EventLogFile> log_;
  std::unique_ptr<TForm1> form_;
};

}  // namespace brovik::testing
