// An exception that escapes an event handler does not cross the event loop: the
// application shows it in the standard error box and the program ends with exit code 0.
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <stdexcept>

#include "app/application.h"

namespace {

constexpr int kGaveUp = 3;

class Thrower : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("handler failed");
    return QObject::event(e);
  }
};

}  // namespace

int main(int argc, char** argv) {
  BrovikApplication app(argc, argv);
  Thrower thrower;
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));

  bool boxShown = false;
  QTimer robot;
  QObject::connect(&robot, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box == nullptr || !box->isVisible()) continue;
      boxShown =
          box->text() == QStringLiteral("handler failed") && box->icon() == QMessageBox::Critical;
      box->button(QMessageBox::Ok)->click();
    }
  });
  robot.start(20);
  QTimer::singleShot(20000, [] { QCoreApplication::exit(kGaveUp); });

  const int code = BrovikApplication::exec();
  std::printf("exit code %d, error box %s\n", code, boxShown ? "shown" : "not shown");
  return code == 0 && boxShown ? 0 : 1;
}
