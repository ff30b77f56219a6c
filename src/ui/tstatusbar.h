#pragma once

#include <QLabel>
#include <QWidget>
#include <vector>

// A status bar of fixed-width text panels. The panels' right edges are given; the last
// panel reaches to the right end of the bar.
class TStatusBar : public QWidget {
  Q_OBJECT
 public:
  TStatusBar(const std::vector<int>& rightEdges, QWidget* parent = nullptr);
  int panelCount() const { return static_cast<int>(panels_.size()); }
  QLabel* panel(int index) const { return panels_.at(static_cast<std::size_t>(index)); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::vector<int> rightEdges_;
  std::vector<QLabel*> panels_;
};
