/*
 * Shows an error text in a critical message box and keeps the caller waiting until it ends, by
 * exec() or a local event loop; cause texts go to diagnose().
 */
#include "ui/qt_boxes.h"

#include <QEventLoop>
#include <QMessageBox>

#include "port/process/diagnostics.h"

void QtBoxPresenter::showErrorBox(brovik::BoxOwner owner, const std::string& text,
                                  const std::string& caption) {
  const QString qtText = QString::fromStdString(text);
  const QString qtCaption = QString::fromStdString(caption);
  if (owner == brovik::BoxOwner::Application) {
    QMessageBox box(QMessageBox::Critical, qtCaption, qtText, QMessageBox::Ok, window_);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return;
  }
  QPointer<QMessageBox> box =
      new QMessageBox(QMessageBox::Critical, qtCaption, qtText, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
  box->show();
  loop.exec();
  // An application exit ends the loop with the box still open, so it is closed here; the pointer
  // is null once the box is deleted.
  if (box) box->close();
}

void QtBoxPresenter::tellCause(const std::string& text) {
  brovik::diagnose(text);
}
