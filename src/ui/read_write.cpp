// The handlers of the operator window: what the link monitor shows through the window
// (the view setters) and what the window hands to it (the clicks, the ticks, the close).
// The window as drawn, its controls and their places, is in tform1.cpp.
#include "ui/tform1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMetaObject>
#include <utility>

using brovik::Control;

void TForm1::setLabel3(const std::string& text) {
  Label3->setText(QString::fromStdString(text));
}

void TForm1::setPanelText(int panel, const std::string& text) {
  StatusBar1->panel(panel)->setText(QString::fromStdString(text));
}

void TForm1::setControlEnabled(Control control, bool enabled) {
  switch (control) {
    case Control::Start:
      Start->setEnabled(enabled);
      break;
    case Control::Stop:
      Stop->setEnabled(enabled);
      break;
    case Control::UpDown1:
      UpDown1->setEnabled(enabled);
      break;
  }
}

void TForm1::setStationLamp(int station, bool visible) {
  RemikVkl.at(static_cast<std::size_t>(station - 1))->setVisible(visible);
}

// The transmit and receive lamps change when control returns to the event loop, the
// first moment the screen can show a change. Showing a widget while the mouse pointer
// rests over the window makes the toolkit ask the X server where the pointer is; done at
// once, inside the poll tick, that round trip came before the poll frame went out and
// delayed it by whatever the X server took to answer.
void TForm1::setPeredK(bool visible) {
  peredK_ = visible;
  scheduleLamps();
}
void TForm1::setPriemK(bool visible) {
  priemK_ = visible;
  scheduleLamps();
}

void TForm1::scheduleLamps() {
  if (lampsScheduled_) return;
  lampsScheduled_ = true;
  QMetaObject::invokeMethod(this, &TForm1::applyLamps, Qt::QueuedConnection);
}

void TForm1::applyLamps() {
  lampsScheduled_ = false;
  if (peredK_) PeredK->setVisible(*std::exchange(peredK_, std::nullopt));
  if (priemK_) PriemK->setVisible(*std::exchange(priemK_, std::nullopt));
}

void TForm1::FormCreate() {
  monitor_.FormCreate();
}
void TForm1::FormClose() {
  handlers_.closeProgram();
  lineView_.stop();
}
void TForm1::Timer1Timer() {
  monitor_.Timer1Timer();
  lineView_.afterRefresh(UpDown1->position());
}
void TForm1::Timer2Timer() {
  lineView_.pollTick([this] { return monitor_.Timer2Timer(); });
}
void TForm1::StartClick() {
  monitor_.StartClick();
}
void TForm1::StopClick() {
  monitor_.StopClick();
}
void TForm1::Button1Click() {
  monitor_.Button1Click();
}
void TForm1::Button2Click() {
  monitor_.Button2Click();
}
void TForm1::UpDown1Click() {
  monitor_.UpDown1Click();
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
  // Closing the window ends the program, even while boxes are still open: every event
  // loop, the boxes' nested ones included, is told to return.
  QCoreApplication::exit(0);
}
