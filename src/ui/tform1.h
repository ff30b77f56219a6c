#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>

#include "link/cycle/clock.h"
#include "link/cycle/handlers.h"
#include "link/cycle/monitor.h"
#include "link/ops/port_ops.h"
#include "link/ops/window_view.h"
#include "link/state/link_state.h"
#include "log/event_log.h"
#include "port/serial/port_layer.h"
#include "ui/line_view_carrier.h"
#include "ui/qt_boxes.h"
#include "ui/tstatusbar.h"
#include "ui/tupdown.h"

// The operator window: shows the link state and forwards the operator's clicks and the
// two timers to the handlers of the link monitor. Drawn in tform1.cpp; the view setters
// and the slots are in read_write.cpp.
class TForm1 : public QWidget, public brovik::WindowView {
  Q_OBJECT
 public:
  TForm1(brovik::LinkState& state, brovik::PortLayer& port, brovik::LogSink& log,
         brovik::LocalClock& clock, QWidget* parent = nullptr);
  ~TForm1() override;

  // brovik::WindowView
  int selectorPosition() const override { return UpDown1->position(); }
  void setLabel3(const std::string& text) override;
  void setPanelText(int panel, const std::string& text) override;
  void setControlEnabled(brovik::Control control, bool enabled) override;
  void setStationLamp(int station, bool visible) override;
  void setPeredK(bool visible) override;
  void setPriemK(bool visible) override;

  // Controls, by their form names.
  QLabel* Image3;
  QLabel* Image15;
  std::array<QLabel*, 15> RemikVkl{};  // RemikVkl1 .. RemikVkl15
  QLabel* Label1;
  QLabel* Label3;
  QFrame* Bevel1;
  QLabel* Image1;
  QLabel* PeredK;
  QLabel* PriemK;
  TUpDown* UpDown1;
  QPushButton* Start;
  QPushButton* Stop;
  TStatusBar* StatusBar1;
  QPushButton* Button1;
  QPushButton* Button2;
  QTimer* Timer1;
  QTimer* Timer2;

 public slots:
  void FormCreate();
  void Timer1Timer();
  void Timer2Timer();
  void StartClick();
  void StopClick();
  void Button1Click();
  void Button2Click();
  void UpDown1Click();

  // The close record, once: the window closed, a stop signal or the end of the process.
  // After it nothing more is logged, shown or sent.
  void FormClose();

  // The view of the line that the window offers to local readers.
  const LineViewCarrier& lineView() const { return lineView_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildControls();
  void centreOnScreen();
  void scheduleLamps();
  void applyLamps();

  // PeredK and PriemK states not applied yet (see setPeredK).
  std::optional<bool> peredK_;
  std::optional<bool> priemK_;
  bool lampsScheduled_ = false;

  QtBoxPresenter boxes_;
  brovik::LinkHandlers handlers_;
  brovik::LinkMonitor& monitor_;
  LineViewCarrier lineView_;
};

// The program's window, once it exists.
extern TForm1* Form1;
