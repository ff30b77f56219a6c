// The operator window as drawn: its controls, their places, pictures, texts and hints,
// and its two timers. What the window does, its handlers, is in read_write.cpp.
#include "ui/tform1.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <string_view>

#include "link/state/thresholds.h"
#include "ui/window_look.h"

// The constructor leaves this alone; the destructor resets it only when it points to the window
// being destroyed.
TForm1* Form1 = nullptr;

// The pictures are compiled into this library; a static library must register them.
static void initPictures() {
  // The macro declares a function that lives at global scope, so it cannot be used inside a
  // namespace; hence this helper stands before the unnamed one.
  Q_INIT_RESOURCE(images);
}

namespace {

using brovik::ui::kClientHeight;
using brovik::ui::kClientWidth;
using brovik::ui::kFormFontPixels;
using brovik::ui::qs;
using brovik::ui::windowFont;

// The window.
constexpr int kCaptionIndent = 35;  // blanks before the caption text
constexpr std::string_view kCaptionText = "Бровик  DEZ в паре с Р-130";
constexpr std::string_view kFormHint = " Работаем со шлюзом ";
constexpr int kLabel1FontPixels = 13;
constexpr int kLabel3FontPixels = 24;

// The timers.
constexpr int kRefreshIntervalMs = 200;  // Timer1; Timer2 runs at kPollInterval

// The port selector.
constexpr int kStartPort = 2;

// Left edges of the controller lamps RemikVkl1..15 (lamp 8 stands 2 pixels to the right).
constexpr std::array<int, 15> kStationLampLeft = {22,  46,  70,  94,  118, 142, 166, 192,
                                                  214, 238, 262, 286, 310, 334, 358};
constexpr int kStationLampTop = 59;
constexpr int kLampSize = 12;

// Status bar: right edges of the first four panels, and the texts at start.
const std::vector<int> kPanelRightEdges = {35, 51, 113, 293};
// One text for each panel: four edges make five panels, and buildControls() indexes this array by
// panel number without a bounds check. An added edge needs an added text.
constexpr std::array<std::string_view, 5> kPanelStartTexts = {"СОМ:", "1", "4800-8-Е-2",
                                                              brovik::kIdleModeText, "Старт проги"};

// Pixels relative to the parent's top left corner. The status bar, for example, starts at y = 167
// and is 22 high, so it ends at 189, which is kClientHeight.
struct Place {
  int left, top, width, height;
};

constexpr Place kImage3{272, 80, 115, 27};
constexpr Place kImage15{22, 45, 348, 26};
constexpr Place kLabel1{256, 24, 92, 16};
constexpr Place kLabel3{352, 8, 25, 30};
constexpr Place kBevel1{352, 8, 22, 30};
constexpr Place kImage1{24, 8, 137, 31};
// Both lamps fall inside Image1, which covers x 24 to 161 and y 8 to 39, so they have to be
// created after it to be seen.
constexpr Place kPeredK{48, 22, 12, 12};
constexpr Place kPriemK{120, 22, 12, 12};
// Starts at 374, where Bevel1 ends (352 + 22). Label3 reaches to 377, so the selector, created
// later, covers its last 3 pixels.
constexpr Place kUpDown1{374, 8, 16, 32};
constexpr Place kStart{16, 80, 113, 25};
constexpr Place kStop{144, 80, 113, 25};
constexpr Place kStatusBar1{0, 167, 396, 22};
constexpr Place kButton1{16, 120, 41, 25};
constexpr Place kButton2{72, 120, 75, 25};

void place(QWidget* w, const Place& p) {
  w->setGeometry(p.left, p.top, p.width, p.height);
}

// The parent owns the label and deletes it. The picture keeps its own size and is centred in the
// place, not scaled to it.
QLabel* picture(QWidget* parent, const char* resource, const Place& p, std::string_view hint,
                Qt::CursorShape cursor) {
  auto* label = new QLabel(parent);
  label->setPixmap(QPixmap(QString::fromLatin1(resource)));
  label->setAlignment(Qt::AlignCenter);
  place(label, p);
  // A label without a tooltip passes the request to its parent, so the PeredK and PriemK lamps
  // show the window's hint, not that of Image1 beneath them.
  if (!hint.empty()) label->setToolTip(qs(hint));
  label->setCursor(cursor);
  return label;
}

}  // namespace

// Members are initialised in the order of their declaration: boxes_ has to exist before handlers_
// receives it, and monitor_ is a reference obtained from handlers_. CustomizeWindowHint drops the
// default decorations, so just the listed ones are requested; there is no maximize button, in
// keeping with the fixed size.
TForm1::TForm1(brovik::LinkState& state, brovik::PortLayer& port, brovik::LogSink& log,
               brovik::LocalClock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      boxes_(this),
      handlers_(state, port, boxes_, *this, log, clock),
      monitor_(handlers_.monitor()),
      lineView_(state, port) {
  setObjectName("Form1");
  initPictures();
  buildControls();
  // Comes after buildControls() because the view setters dereference the controls, whose pointers
  // are not set before that.
  FormCreate();
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

// Called once, from the constructor. Every control and timer gets the window as its parent, which
// deletes them with itself.
void TForm1::buildControls() {
  setFixedSize(kClientWidth, kClientHeight);
  setWindowTitle(QString(kCaptionIndent, QLatin1Char(' ')) + qs(kCaptionText));
  QIcon icon;
  icon.addFile(":/images/icon16.png", QSize(16, 16));
  icon.addFile(":/images/icon32.png", QSize(32, 32));
  setWindowIcon(icon);
  QPalette pal = palette();
  // The window colour becomes that of the buttons; setAutoFillBackground() below makes the window
  // paint it.
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);
  // Children inherit this font unless they set their own, as Label1 and Label3 do.
  setFont(windowFont(kFormFontPixels, false));
  setToolTip(qs(kFormHint));
  setCursor(Qt::WhatsThisCursor);

  // In creation order: later controls lie above earlier ones.
  Image3 =
      picture(this, ":/images/logo.png", kImage3, " Логотип разработчика ", Qt::PointingHandCursor);
  Image3->setObjectName("Image3");
  Image15 = picture(this, ":/images/network.png", kImage15, " Состояние сети ТРАНЗИТ ",
                    Qt::DragCopyCursor);
  Image15->setObjectName("Image15");
  // Index i holds the lamp of station i + 1, the mapping setStationLamp() relies on. For i = 14
  // this is RemikVkl15, which spans x 358 to 370 and so ends at the right edge of Image15 (22 +
  // 348). The lamps start hidden.
  for (std::size_t i = 0; i < RemikVkl.size(); ++i) {
    RemikVkl[i] = picture(this, ":/images/station_lamp.png",
                          {kStationLampLeft[i], kStationLampTop, kLampSize, kLampSize},
                          "Подключить", Qt::WhatsThisCursor);
    RemikVkl[i]->setObjectName(QStringLiteral("RemikVkl%1").arg(i + 1));
    RemikVkl[i]->hide();
  }

  Label1 = new QLabel(qs("СОМ порт №"), this);
  Label1->setObjectName("Label1");
  Label1->setFont(windowFont(kLabel1FontPixels, true));  // no background of its own
  place(Label1, kLabel1);
  // Keeps the position from kLabel1 but replaces its width and height.
  Label1->adjustSize();  // sized to its text
  Label1->setToolTip(qs(" Выбор СОМ порта "));
  Label1->setCursor(Qt::CrossCursor);

  Label3 = new QLabel(QStringLiteral("0"), this);
  Label3->setObjectName("Label3");
  Label3->setFont(windowFont(kLabel3FontPixels, true));
  Label3->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // A label does not paint its background by default; without this the aqua set below would not
  // show.
  Label3->setAutoFillBackground(true);
  QPalette aqua = Label3->palette();
  aqua.setColor(QPalette::Window, QColor(0, 255, 255));
  Label3->setPalette(aqua);
  place(Label3, kLabel3);
  Label3->setCursor(Qt::WhatsThisCursor);

  // Lies over Label3 and draws a frame without a fill, so the number stays visible. Being on top,
  // it also takes the mouse there: its hint and cursor apply, and Label3's own cursor is left to
  // the part outside the frame.
  Bevel1 = new QFrame(this);
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Bevel1->setLineWidth(1);
  place(Bevel1, kBevel1);
  Bevel1->setToolTip(qs(" Выбор СОМ порта "));
  Bevel1->setCursor(Qt::CrossCursor);

  Image1 = picture(this, ":/images/trx_panel.png", kImage1, " Передача - прием ", Qt::ArrowCursor);
  Image1->setObjectName("Image1");
  PeredK = picture(this, ":/images/trx_lamp.png", kPeredK, {}, Qt::CrossCursor);
  PeredK->setObjectName("PeredK");
  PriemK = picture(this, ":/images/trx_lamp.png", kPriemK, {}, Qt::CrossCursor);
  PriemK->setObjectName("PriemK");

  UpDown1 = new TUpDown(brovik::kFirstComNumber, brovik::kLastComNumber, kStartPort, this);
  UpDown1->setObjectName("UpDown1");
  place(UpDown1, kUpDown1);
  UpDown1->setToolTip(qs(" Выбор СОМ порта "));
  UpDown1->setCursor(Qt::PointingHandCursor);
  // TUpDown changes its position before it emits, so the handler already reads the new value
  // through selectorPosition().
  connect(UpDown1, &TUpDown::clicked, this, &TForm1::UpDown1Click);

  auto button = [this](const char* name, std::string_view caption, const Place& p,
                       std::string_view hint, Qt::CursorShape cursor) {
    auto* b = new QPushButton(qs(caption), this);
    b->setObjectName(QString::fromLatin1(name));
    place(b, p);
    if (!hint.empty()) b->setToolTip(qs(hint));
    b->setCursor(cursor);
    b->setAutoDefault(false);
    return b;
  };
  Start = button("Start", "Поехали  !", kStart, " Включить опрос ", Qt::PointingHandCursor);
  Stop = button("Stop", "Покурим !", kStop, " Выключить опрос ", Qt::PointingHandCursor);
  // At the start only Start can be pressed; later changes to either button come through
  // setControlEnabled().
  Stop->setEnabled(false);
  connect(Start, &QPushButton::clicked, this, &TForm1::StartClick);
  connect(Stop, &QPushButton::clicked, this, &TForm1::StopClick);

  StatusBar1 = new TStatusBar(kPanelRightEdges, this);
  StatusBar1->setObjectName("StatusBar1");
  place(StatusBar1, kStatusBar1);
  StatusBar1->setToolTip(qs(" Всяко-разно "));
  StatusBar1->setCursor(Qt::DragMoveCursor);
  for (int i = 0; i < StatusBar1->panelCount(); ++i) {
    StatusBar1->panel(i)->setText(qs(kPanelStartTexts[static_cast<std::size_t>(i)]));
  }

  Button1 = button("Button1", "+++", kButton1, {}, Qt::ArrowCursor);
  Button2 = button("Button2", "Привет", kButton2, {}, Qt::ArrowCursor);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

  // Each call puts its second widget right after its first in the tab chain, so the pairs have to
  // be given from front to back.
  setTabOrder(UpDown1, Start);
  setTabOrder(Start, Stop);
  setTabOrder(Stop, Button1);
  setTabOrder(Button1, Button2);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // A coarse timer, the default, may be off by 5 percent, which is 10 ms at this interval.
  Timer1->setTimerType(Qt::PreciseTimer);
  Timer1->setInterval(kRefreshIntervalMs);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  // The poll tick runs from a queued call, not in the timer's own slot: a tick that
  // waits in an error box leaves the timer free to fire, so that further ticks run
  // inside the box.
  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  Timer2->setTimerType(Qt::PreciseTimer);
  // setInterval() takes milliseconds, so kPollInterval has to be counted in them.
  Timer2->setInterval(static_cast<int>(brovik::kPollInterval.count()));
  connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer, Qt::QueuedConnection);

  // The timers start before FormCreate() is called, but timeouts are delivered by an event loop,
  // so no tick arrives while the controls are being built.
  Timer1->start();
  Timer2->start();
  centreOnScreen();
}

// On a 1024 x 768 screen at the origin the window goes to x = (1024 - 396) / 2 = 314 and y = (768
// - 189) / 2 = 289, rounded down. Adding the area's own x and y keeps it on a primary screen that
// does not begin at 0, 0.
void TForm1::centreOnScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen the window keeps its default position; its size is already fixed.
  if (screen == nullptr) return;
  // Places the client area itself: there may be no window manager to do it.
  const QRect area = screen->geometry();
  setGeometry(area.x() + (area.width() - kClientWidth) / 2,
              area.y() + (area.height() - kClientHeight) / 2, kClientWidth, kClientHeight);
}
