#pragma once

#include <QFont>
#include <QString>
#include <string_view>

// The look of the operator window: the application style, its font and its size. The
// bench's empty window takes the same, to stand for the toolkit's own cost.
namespace brovik::ui {

inline constexpr std::string_view kStyleName = "Fusion";
inline constexpr std::string_view kFontFamily = "Liberation Sans";  // stands in for MS Sans Serif
inline constexpr int kFormFontPixels = 11;
inline constexpr int kClientWidth = 396;
inline constexpr int kClientHeight = 189;

inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QFont windowFont(int pixels, bool bold) {
  QFont f(qs(kFontFamily));
  f.setPixelSize(pixels);
  f.setBold(bold);
  f.setStyleHint(QFont::SansSerif);
  return f;
}

}  // namespace brovik::ui
