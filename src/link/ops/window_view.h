#pragma once

#include <string>

namespace brovik {

// The controls whose enabled state the status refresh sets.
enum class Control { Start, Stop, UpDown1 };

// What the link logic sees of the operator window: the selector, and the controls it
// shows state on. The Qt window implements it; tests use a recording fake.
class WindowView {
 public:
  virtual ~WindowView() = default;
  // The position of the port selector UpDown1, 1..8.
  virtual int selectorPosition() const = 0;
  virtual void setLabel3(const std::string& text) = 0;
  // Text of status-bar panel 0..4, UTF-8.
  virtual void setPanelText(int panel, const std::string& text) = 0;
  virtual void setControlEnabled(Control control, bool enabled) = 0;
  // Lamp RemikVkl<station>, station 1..15.
  virtual void setStationLamp(int station, bool visible) = 0;
  virtual void setPeredK(bool visible) = 0;
  virtual void setPriemK(bool visible) = 0;
};

}  // namespace brovik
