#pragma once

#include <QPointer>
#include <QWidget>

#include "link/ops/box_presenter.h"

// Error boxes as Qt message boxes. An application box is modal over the window; an
// ownerless box is shown without a parent and without modality, and the caller waits
// for it in an event loop of its own, so that the window stays usable meanwhile. Both
// kinds keep the timers running.
class QtBoxPresenter final : public brovik::BoxPresenter {
 public:
  explicit QtBoxPresenter(QWidget* window) : window_(window) {}
  void showErrorBox(brovik::BoxOwner owner, const std::string& text,
                    const std::string& caption) override;
  void tellCause(const std::string& text) override;

 private:
  QPointer<QWidget> window_;
};
