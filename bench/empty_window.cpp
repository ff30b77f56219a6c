// The toolkit's floor: an empty window with the operator window's style, font and size,
// shown and nothing else. The bench measures its start, memory and idle CPU beside the
// program's. With --text the window also shows one line of text in that font: an empty
// window never draws text, so it never loads the font database, a font file, FreeType
// or HarfBuzz, which any window with text pays for.
#include <QApplication>
#include <QLabel>
#include <QStyleFactory>
#include <QWidget>
#include <cstring>

#include "ui/window_look.h"

int main(int argc, char** argv) {
  using namespace brovik::ui;
  const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(qs(kStyleName)));
  QWidget window;
  window.setFixedSize(kClientWidth, kClientHeight);
  window.setFont(windowFont(kFormFontPixels, false));
  window.setWindowTitle(QStringLiteral("empty window"));
  if (text) new QLabel(QString::fromUtf8("Текст"), &window);
  window.show();
  return QApplication::exec();
}
