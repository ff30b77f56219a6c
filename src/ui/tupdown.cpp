/*
 * Turns arrow clicks and the Up and Down keys into single steps of a clamped position, then
 * signals the listener.
 */
#include "ui/tupdown.h"

#include <QKeyEvent>
#include <QToolButton>

#include <algorithm>

TUpDown::TUpDown(int min, int max, int position, QWidget* parent)
    : QWidget(parent), min_(min), max_(max), position_(position) {
  up_ = new QToolButton(this);
  down_ = new QToolButton(this);
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  for (QToolButton* b : {up_, down_}) {
    // Focus stays on the control itself, whose keyPressEvent() handles the keys.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(false);
  }
  setFocusPolicy(Qt::TabFocus);
  connect(up_, &QToolButton::clicked, this, [this] { step(+1); });
  connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
}

void TUpDown::resizeEvent(QResizeEvent*) {
  const int half = height() / 2;
  up_->setGeometry(0, 0, width(), half);
  // The lower arrow takes the odd pixel: height 33 gives 16 and 17.
  down_->setGeometry(0, half, width(), height() - half);
}

void TUpDown::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up)
    step(+1);
  else if (event->key() == Qt::Key_Down)
    step(-1);
  else
    QWidget::keyPressEvent(event);
}

void TUpDown::step(int delta) {
  // Needs min_ <= max_. Stored before the signal, so listeners read the new position.
  position_ = std::clamp(position_ + delta, min_, max_);
  emit clicked();
}
