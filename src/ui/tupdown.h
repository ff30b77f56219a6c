#pragma once

#include <QWidget>

class QToolButton;

// A vertical pair of arrows without an edit field, like the classic up-down control.
// The position stays within its range: pressing up at the maximum or down at the
// minimum leaves it unchanged. Every press emits clicked().
class TUpDown : public QWidget {
  Q_OBJECT
 public:
  TUpDown(int min, int max, int position, QWidget* parent = nullptr);
  int position() const { return position_; }
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }

 signals:
  void clicked();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void step(int delta);

  int min_;
  int max_;
  int position_;
  QToolButton* up_;
  QToolButton* down_;
};
