/*
 * Creates one sunken label more than there are right edges and lays them out side by side at each
 * resize.
 */
#include "ui/tstatusbar.h"

namespace {
constexpr int kPanelGap = 2;  // between two panels
}  // namespace

TStatusBar::TStatusBar(const std::vector<int>& rightEdges, QWidget* parent)
    : QWidget(parent), rightEdges_(rightEdges) {
  for (std::size_t i = 0; i <= rightEdges_.size(); ++i) {
    auto* label = new QLabel(this);
    label->setAlignment(Qt::AlignCenter);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setLineWidth(1);
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    panels_.push_back(label);
  }
}

void TStatusBar::resizeEvent(QResizeEvent*) {
  int left = 0;
  for (std::size_t i = 0; i < panels_.size(); ++i) {
    // With edges 35, 51, 113, 293 and width 396, the second panel is 51 - 35 - 2 = 14 wide, the
    // last 101.
    const int right = i < rightEdges_.size() ? rightEdges_[i] : width();
    panels_[i]->setGeometry(left, kPanelGap, right - left - kPanelGap, height() - kPanelGap);
    left = right;
  }
}
