#pragma once

#include <string>

namespace brovik {

// Who owns an error box. An application box blocks input to the window while it is
// open; an ownerless box (the system-error box) leaves the window usable. Both keep
// the timers running, so handlers can run inside them.
enum class BoxOwner { Application, None };

// Shows a modal error box (error icon, one OK button) and returns when it is closed.
class BoxPresenter {
 public:
  virtual ~BoxPresenter() = default;
  virtual void showErrorBox(BoxOwner owner, const std::string& text,
                            const std::string& caption) = 0;
  // Tells the cause of a failed port step, which the boxes do not give, in the program's
  // own voice (on standard error).
  virtual void tellCause(const std::string& text) = 0;
};

}  // namespace brovik
