#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <ostream>
#include <string>
#include <vector>

namespace brovik::testing {

// Plays the operator at the error boxes: notes the text and caption of every message
// box as it is shown, in order, and presses its OK button soon after, from inside the
// box's own event loop.
class BoxRecorder : public QObject {
 public:
  struct Box {
    std::string text;
    std::string caption;
    bool operator==(const Box&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Box& box) {
      return out << "{\"" << box.text << "\" / \"" << box.caption << "\"}";
    }
  };

  BoxRecorder() { QCoreApplication::instance()->installEventFilter(this); }
  ~BoxRecorder() override { QCoreApplication::instance()->removeEventFilter(this); }

  const std::vector<Box>& boxes() const { return boxes_; }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && !event->spontaneous()) {
      if (auto* box = qobject_cast<QMessageBox*>(object)) {
        boxes_.push_back({box->text().toStdString(), box->windowTitle().toStdString()});
        QPointer<QMessageBox> shown(box);
        QTimer::singleShot(kCloseAfterMs, box, [shown] {
          if (shown && shown->isVisible()) shown->button(QMessageBox::Ok)->click();
        });
      }
    }
    return false;
  }

 private:
  static constexpr int kCloseAfterMs = 20;
  std::vector<Box> boxes_;
};

}  // namespace brovik::testing
