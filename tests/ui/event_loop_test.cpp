#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "common/box_texts.h"
#include "common/qt_wait.h"
#include "common/test_windows.h"
#include "ui/tform1.h"

namespace {

using brovik::LogEvent;
using brovik::PollMode;
using brovik::PortError;
using brovik::testing::FakeClock;
using brovik::testing::FakePort;
using brovik::testing::RecordingLog;

// The visible message box with this text, if any.
QMessageBox* visibleBox(const QString& text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box != nullptr && box->isVisible() && box->text() == text) return box;
  }
  return nullptr;
}

void pressOk(QMessageBox* box) {
  QAbstractButton* ok = box->button(QMessageBox::Ok);
  ASSERT_NE(ok, nullptr);
  ok->click();
}

// Drives the window from a timer, so that it keeps acting while handlers wait in the
// boxes' own event loops; the test waits until the script says it is done.
class Robot {
 public:
  explicit Robot(std::function<bool()> step) : step_(std::move(step)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (!done_ && step_()) done_ = true;
    });
    timer_.start(20);
  }
  bool waitDone(int ms) {
    return brovik::testing::waitUntil([this] { return done_; }, ms);
  }

 private:
  std::function<bool()> step_;
  QTimer timer_;
  bool done_ = false;
};

const QString kSystemBoxText =
    QString::fromUtf8(brovik::testing::kSystemErrorBoxText.data(),
                      static_cast<qsizetype>(brovik::testing::kSystemErrorBoxText.size()));
const QString kProblemText = QString::fromUtf8("Проблема");

class EventLoopTest : public brovik::testing::WindowOnFakesTest {
 protected:
  void SetUp() override {
    WindowOnFakesTest::SetUp();
    port_.writeErrors.push_back(PortError::fromErrno(5));  // the first poll's write fails
  }
};

TEST_F(EventLoopTest, TicksRunInsideTheBoxOfATickWhoseWriteFailed) {
  form_->Start->click();
  std::size_t writesWhenBoxOpened = 0;
  bool sawSystemBox = false;
  Robot robot([&] {
    if (QMessageBox* box = visibleBox(kSystemBoxText)) {
      if (!sawSystemBox) {
        sawSystemBox = true;
        writesWhenBoxOpened = port_.writes.size();
      }
      // Leave it open until two more polls have gone out from inside it.
      if (port_.writes.size() >= writesWhenBoxOpened + 2) pressOk(box);
      return false;
    }
    if (QMessageBox* box = visibleBox(kProblemText)) {
      pressOk(box);
      return true;
    }
    return false;
  });
  ASSERT_TRUE(robot.waitDone(15000));
  EXPECT_TRUE(sawSystemBox);
  EXPECT_EQ(writesWhenBoxOpened, 1u);
  EXPECT_GE(port_.writes.size(), 3u);
  // Two budgeted boxes, the system-error box and "Проблема"; the polls sent from inside
  // the box succeeded and raised none.
  EXPECT_EQ(state_.errorBoxCount, 2);
}

TEST_F(EventLoopTest, StopCanBeClickedWhileTheSystemErrorBoxIsOpen) {
  form_->Start->click();
  bool clickedStop = false;
  Robot robot([&] {
    if (QMessageBox* box = visibleBox(kSystemBoxText)) {
      if (!clickedStop) {
        // Wait for the refresh to enable Stop; the ownerless box must not block the window.
        if (!form_->Stop->isEnabled()) return false;
        QTest::mouseClick(form_->Stop, Qt::LeftButton);
        clickedStop = state_.mode == PollMode::Idle;
        return false;
      }
      pressOk(box);
      return false;
    }
    if (QMessageBox* box = visibleBox(kProblemText)) {
      // An application box: the window takes no input while it is open.
      EXPECT_NE(QApplication::activeModalWidget(), nullptr);
      pressOk(box);
      return true;
    }
    return false;
  });
  ASSERT_TRUE(robot.waitDone(15000));
  EXPECT_TRUE(clickedStop);
  EXPECT_EQ(state_.mode, PollMode::Idle);
  EXPECT_EQ(state_.portHandle, brovik::kNoPortHandle);
  const auto events = log_.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], LogEvent::PollingOn);
  EXPECT_EQ(events.back(), LogEvent::PollingOff);
}

}  // namespace
