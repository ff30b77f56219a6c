/*
 * Checks the window on a fake port, log and clock against fixed tables of geometry, texts, hints,
 * cursors and pictures, then its behaviour when the selector, the timers' handlers and tooltip
 * events are driven by hand. The tests call Timer1Timer to carry state into the controls and
 * Timer2Timer to run a poll, instead of waiting for the timers. State set directly in state_
 * therefore shows only after a refresh. Visibility checks need form_->show() first, since a child
 * of a hidden window does not count as visible.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QHelpEvent>
#include <QImage>
#include <QScreen>
#include <QToolButton>
#include <QToolTip>
#include <memory>

#include "common/test_windows.h"
#include "ui/tform1.h"

namespace {

using brovik::testing::FakeClock;
using brovik::testing::FakePort;
using brovik::testing::RecordingLog;

class WindowTest : public brovik::testing::WindowOnFakesTest {
 protected:
  // Looks a control up by its object name, so renaming the object breaks the tests even when the
  // member keeps its name. EXPECT_NE records a failure but still returns null, so callers assert
  // the result before using it.
  QWidget* control(const char* name) const {
    auto* w = form_->findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
};

constexpr auto kHelp = Qt::WhatsThisCursor;
constexpr auto kHand = Qt::PointingHandCursor;
constexpr auto kCross = Qt::CrossCursor;
constexpr auto kArrow = Qt::ArrowCursor;

// One row of the expected layout. A width of -1, as for Label1, means that only the position is
// checked and the size is left to the control.
struct ControlCase {
  const char* name;
  QRect place;
  const char* text;  // caption, or nullptr for none
  const char* hint;  // own hint, or "" when it shows the window's
  Qt::CursorShape cursor;
  bool visible;
  bool enabled;
};

TEST_F(WindowTest, EveryControlAtItsPlaceWithItsTexts) {
  const ControlCase cases[] = {
      {"Image3", {272, 80, 115, 27}, nullptr, " Логотип разработчика ", kHand, true, true},
      {"Image15",
       {22, 45, 348, 26},
       nullptr,
       " Состояние сети ТРАНЗИТ ",
       Qt::DragCopyCursor,
       true,
       true},
      {"Label1", {256, 24, -1, -1}, "СОМ порт №", " Выбор СОМ порта ", kCross, true, true},
      {"Label3", {352, 8, 25, 30}, "2", "", kHelp, true, true},
      {"Bevel1", {352, 8, 22, 30}, nullptr, " Выбор СОМ порта ", kCross, true, true},
      {"Image1", {24, 8, 137, 31}, nullptr, " Передача - прием ", kArrow, true, true},
      {"PeredK", {48, 22, 12, 12}, nullptr, "", kCross, true, true},
      {"PriemK", {120, 22, 12, 12}, nullptr, "", kCross, true, true},
      {"UpDown1", {374, 8, 16, 32}, nullptr, " Выбор СОМ порта ", kHand, true, true},
      {"Start", {16, 80, 113, 25}, "Поехали  !", " Включить опрос ", kHand, true, true},
      {"Stop", {144, 80, 113, 25}, "Покурим !", " Выключить опрос ", kHand, true, false},
      {"StatusBar1", {0, 167, 396, 22}, nullptr, " Всяко-разно ", Qt::DragMoveCursor, true, true},
      {"Button1", {16, 120, 41, 25}, "+++", "", kArrow, true, true},
      {"Button2", {72, 120, 75, 25}, "Привет", "", kArrow, true, true},
  };
  form_->show();
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = control(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->pos(), c.place.topLeft());
    if (c.place.width() > 0) {
      EXPECT_EQ(w->size(), c.place.size());
    }
    // toolTip() gives only the control's own hint, never one taken from its parent, so controls
    // that rely on the window's hint are expected to be empty here.
    EXPECT_EQ(w->toolTip(), QString::fromUtf8(c.hint));
    EXPECT_EQ(w->cursor().shape(), c.cursor);
    EXPECT_EQ(w->isVisible(), c.visible);
    EXPECT_EQ(w->isEnabled(), c.enabled);
    if (c.text != nullptr) {
      QString text;
      // The caption comes from whichever cast succeeds. A control that is neither a button nor a
      // label leaves the text empty, so a row with a caption fails for it.
      if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
      if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
      EXPECT_EQ(text, QString::fromUtf8(c.text));
    }
  }
  // A control without a hint of its own shows the window's.
  EXPECT_EQ(form_->toolTip(), QString::fromUtf8(" Работаем со шлюзом "));
  EXPECT_EQ(form_->cursor().shape(), kHelp);
}

TEST_F(WindowTest, WindowIsFixedCentredAndCaptioned) {
  form_->show();
  EXPECT_EQ(form_->size(), QSize(396, 189));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(form_->minimumSize(), QSize(396, 189));
  EXPECT_EQ(form_->maximumSize(), QSize(396, 189));
  const Qt::WindowFlags flags = form_->windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_EQ(form_->windowTitle(),
            QString::fromUtf8("                                   Бровик  DEZ в паре с Р-130"));
  // The caption starts with 35 spaces, which puts its first letter at index 35; trimming them
  // would fail here.
  EXPECT_EQ(form_->windowTitle().indexOf(QChar(u'Б')), 35);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Integer division drops a half pixel: on an 800 by 600 screen the corner is at (202, 205), the
  // second number coming from 411 / 2.
  EXPECT_EQ(form_->geometry().topLeft(),
            screen.topLeft() + QPoint((screen.width() - 396) / 2, (screen.height() - 189) / 2));
  EXPECT_EQ(form_->font().pixelSize(), 11);
  EXPECT_FALSE(form_->windowIcon().isNull());
  // Both pictures of the icon load, each at its own size.
  EXPECT_EQ(form_->windowIcon().availableSizes(), (QList<QSize>{{16, 16}, {32, 32}}));
  EXPECT_EQ(form_->Label1->font().pixelSize(), 13);
  EXPECT_TRUE(form_->Label1->font().bold());
  EXPECT_EQ(form_->Label3->font().pixelSize(), 24);
  EXPECT_EQ(form_->Label3->palette().color(QPalette::Window), QColor(0, 255, 255));
}

TEST_F(WindowTest, LampsHiddenAtTheirPlacesOnTheStrip) {
  // The lamps are 24 pixels apart except for the eighth, which stands at 192 where an even step
  // would give 190. The places are therefore listed and not computed.
  const int lefts[] = {22, 46, 70, 94, 118, 142, 166, 192, 214, 238, 262, 286, 310, 334, 358};
  form_->show();
  for (int k = 1; k <= 15; ++k) {
    SCOPED_TRACE(k);
    // Object names count from 1 while the RemikVkl array counts from 0. The temporary byte array
    // lives until the call returns, so its pointer must not be kept beyond this statement.
    QWidget* lamp = control(QStringLiteral("RemikVkl%1").arg(k).toLatin1().constData());
    ASSERT_NE(lamp, nullptr);
    EXPECT_EQ(lamp->geometry(), QRect(lefts[k - 1], 59, 12, 12));
    EXPECT_FALSE(lamp->isVisible());
    EXPECT_EQ(lamp->toolTip(), QString::fromUtf8("Подключить"));
    EXPECT_EQ(lamp->cursor().shape(), kHelp);
    const QPixmap pm = qobject_cast<QLabel*>(lamp)->pixmap();
    EXPECT_EQ(pm.size(), QSize(12, 12));
    EXPECT_TRUE(pm.toImage().hasAlphaChannel());
  }
  // Lamps lie on the lower half of the strip, above it in the stacking order.
  const QObjectList& kids = form_->children();
  // Qt stacks siblings in the order of the parent's child list, so the strip must come first or it
  // would cover the lamps.
  EXPECT_LT(kids.indexOf(form_->Image15), kids.indexOf(form_->RemikVkl[0]));
}

TEST_F(WindowTest, PicturesHaveTheirSizes) {
  const std::pair<QLabel*, QSize> pictures[] = {
      {form_->Image3, {115, 27}}, {form_->Image15, {348, 26}}, {form_->Image1, {137, 31}},
      {form_->PeredK, {12, 12}},  {form_->PriemK, {12, 12}},
  };
  for (const auto& [label, size] : pictures) {
    // This is the size of the loaded picture, not of the label: a picture that failed to load
    // gives 0 by 0 even when the label has its right geometry.
    EXPECT_EQ(label->pixmap().size(), size) << label->objectName().toStdString();
  }
}

TEST_F(WindowTest, StatusBarPanels) {
  form_->show();
  const char* texts[] = {"СОМ:", "1", "4800-8-Е-2", "Можно переключать СОМ порты", "Старт проги"};
  const int lefts[] = {0, 35, 51, 113, 293};
  // Each right edge is the next panel's left edge, and the last is the window's width of 396.
  const int rights[] = {35, 51, 113, 293, 396};
  ASSERT_EQ(form_->StatusBar1->panelCount(), 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    QLabel* p = form_->StatusBar1->panel(i);
    EXPECT_EQ(p->text(), QString::fromUtf8(texts[i]));
    EXPECT_EQ(p->alignment(), Qt::AlignCenter);
    EXPECT_EQ(p->x(), lefts[i]);
    // Each panel ends a small gap before the next panel's edge.
    EXPECT_GE(p->x() + p->width(), rights[i] - 2);
    // With the check above this allows a gap of 0 to 2 pixels: panel 0 may end anywhere from 33 to
    // 35.
    EXPECT_LE(p->x() + p->width(), rights[i]);
  }
  // Cyrillic "СОМ" and "Е", not Latin look-alikes.
  EXPECT_EQ(form_->StatusBar1->panel(0)->text().at(0).unicode(), 0x0421);
  // Index 7 is the parity letter, after the seven characters "4800-8-".
  EXPECT_EQ(form_->StatusBar1->panel(2)->text().at(7).unicode(), 0x0415);
}

TEST_F(WindowTest, TabOrder) {
  QWidget* order[] = {form_->UpDown1, form_->Start, form_->Stop, form_->Button1, form_->Button2};
  for (int i = 0; i + 1 < 5; ++i) {
    // The focus chain also holds widgets that take no focus, such as labels, so the loop below
    // passes over them to reach the next real tab stop.
    QWidget* next = order[i]->nextInFocusChain();
    while (next != nullptr && next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
    EXPECT_EQ(next, order[i + 1]) << i;
  }
}

TEST_F(WindowTest, SelectorStaysWithinOneToEight) {
  form_->show();
  EXPECT_EQ(form_->Label3->text(), "2");
  // From 2 the first click reaches 1 and the other two must change nothing. Going up from 1, seven
  // of the ten clicks reach 8 and the last three are held there.
  for (int i = 0; i < 3; ++i) form_->UpDown1->downButton()->click();
  EXPECT_EQ(form_->UpDown1->position(), 1);
  EXPECT_EQ(form_->Label3->text(), "1");
  for (int i = 0; i < 10; ++i) form_->UpDown1->upButton()->click();
  EXPECT_EQ(form_->UpDown1->position(), 8);
  EXPECT_EQ(form_->Label3->text(), "8");
  EXPECT_EQ(form_->StatusBar1->panel(1)->text(), "1");  // panel 1 follows at the refresh
  form_->Timer1Timer();
  EXPECT_EQ(form_->StatusBar1->panel(1)->text(), "8");
}

TEST_F(WindowTest, TimersRunFromCreation) {
  EXPECT_TRUE(form_->Timer1->isActive());
  EXPECT_TRUE(form_->Timer2->isActive());
  EXPECT_EQ(form_->Timer1->interval(), 200);
  EXPECT_EQ(form_->Timer2->interval(), 560);
  // A coarse Qt timer may be off by up to 5 percent, 28 ms of this period, so the poll timer has
  // to be a precise one.
  EXPECT_EQ(form_->Timer2->timerType(), Qt::PreciseTimer);
  // Exactly one record is expected from creation, and the assertion also guards the access to
  // records[0] below.
  ASSERT_EQ(log_.events(), std::vector<brovik::LogEvent>{brovik::LogEvent::ProgramLoaded});
  EXPECT_EQ(log_.records[0].port, 2);
}

TEST_F(WindowTest, TransmitAndReceiveLampsChangeAfterThePollTick) {
  // Showing a widget under the mouse pointer makes the toolkit ask the display server
  // where the pointer is; the poll frame must not wait for that answer. The lamps keep
  // their looks while the tick writes and reads, and take the tick's states as soon as
  // the event loop runs again.
  form_->show();
  form_->StartClick();
  for (int tick = 0; tick < 4; ++tick) {
    SCOPED_TRACE(tick);
    const bool peredBefore = form_->PeredK->isVisible();
    const bool priemBefore = form_->PriemK->isVisible();
    const bool rxBlinkBefore = state_.rxBlink != 0;
    // Both start as the opposite of the expected value, so a tick that never reaches the read
    // fails the comparisons instead of passing unnoticed.
    bool peredAtRead = !peredBefore;
    bool priemAtRead = !priemBefore;
    // Runs inside the tick, at the moment of the read, which is the only point where the lamps'
    // looks during the frame can be seen. It refers to variables of this pass, so each pass
    // installs its own before ticking.
    port_.gateway = [&](std::vector<std::uint8_t>& bytes) {
      peredAtRead = form_->PeredK->isVisible();
      priemAtRead = form_->PriemK->isVisible();
      bytes = brovik::encodeReply(0x0001);
      return brovik::PortError{};
    };
    form_->Timer2Timer();
    EXPECT_EQ(peredAtRead, peredBefore);
    EXPECT_EQ(priemAtRead, priemBefore);
    QCoreApplication::processEvents();
    EXPECT_EQ(form_->PeredK->isVisible(), state_.txBlink == 0);
    // The two lamps are judged from different moments: the transmit lamp follows txBlink as the
    // tick left it, while the receive lamp follows rxBlink as it was before the tick. If rxBlink
    // was 0 beforehand, the receive lamp must now be visible.
    EXPECT_EQ(form_->PriemK->isVisible(), !rxBlinkBefore);
  }
  EXPECT_EQ(port_.reads, 4);
}

TEST_F(WindowTest, RenderToPng) {
  // Renders the window polling with a few controllers present, for a reviewer's eye.
  form_->show();
  // Index 0 belongs to no lamp: entry k drives RemikVkl[k - 1]. Here entry 1 is set and entry 2 is
  // not, so the first lamp shows and the second stays hidden.
  state_.stationOnline = {0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  state_.silentPolls = 0;
  state_.mode = brovik::PollMode::Polling;
  // Polling was never started, so this refresh alone carries the hand-set state into the lamps and
  // panels before the picture is taken.
  form_->Timer1Timer();
  const QImage image = form_->grab().toImage();
  EXPECT_EQ(image.size(), QSize(396, 189));
  EXPECT_TRUE(image.save(QStringLiteral(BROVIK_RENDER_PNG)));
  EXPECT_TRUE(form_->RemikVkl[0]->isVisible());
  EXPECT_FALSE(form_->RemikVkl[1]->isVisible());
  EXPECT_EQ(form_->StatusBar1->panel(3)->text(), QString::fromUtf8(" Идет опрос шлюза "));
  EXPECT_EQ(form_->StatusBar1->panel(4)->text(), QString::fromUtf8("Связь установлена"));
}

}  // namespace

namespace {

TEST_F(WindowTest, ControlsWithoutHintsShowTheWindowsHint) {
  form_->show();
  const std::pair<QWidget*, const char*> cases[] = {
      {form_->Button1, " Работаем со шлюзом "}, {form_->Button2, " Работаем со шлюзом "},
      {form_->PeredK, " Работаем со шлюзом "},  {form_->PriemK, " Работаем со шлюзом "},
      {form_->Bevel1, " Выбор СОМ порта "},
  };
  for (const auto& [w, hint] : cases) {
    SCOPED_TRACE(w->objectName().toStdString());
    QToolTip::hideText();
    const QPoint local(w->width() / 2, w->height() / 2);
    // A tooltip event sent straight to the control takes Qt's usual path without a hovering mouse.
    // A widget with no hint ignores it and Qt passes it on to the parent, which is how the buttons
    // come to show the window's text while Bevel1 shows its own.
    QHelpEvent event(QEvent::ToolTip, local, w->mapToGlobal(local));
    QApplication::sendEvent(w, &event);
    EXPECT_EQ(QToolTip::text(), QString::fromUtf8(hint));
  }
  QToolTip::hideText();
}

}  // namespace
