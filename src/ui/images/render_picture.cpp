// render_picture: draws an SVG picture of the window into a PNG file at the picture's own
// size, or scaled to SIZE x SIZE pixels (the menu icons), at build time. The window then
// loads plain PNG files and needs neither the SVG module nor its image and icon plugins at
// run time.
//
// Usage: render_picture SVG PNG [SIZE]   Exit status: 0 written, 1 failed, 2 bad usage.
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int side = 0;
  if (argc == 4) side = std::atoi(argv[3]);
  if ((argc != 3 && argc != 4) || (argc == 4 && side <= 0)) {
    std::fputs("usage: render_picture SVG PNG [SIZE]\n", stderr);
    return 2;
  }
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid() || renderer.defaultSize().isEmpty()) {
    std::fprintf(stderr, "render_picture: %s is not an SVG picture with a size\n", argv[1]);
    return 1;
  }
  // As the SVG image reader draws it: premultiplied ARGB on transparent, the whole picture.
  const QSize size = side > 0 ? QSize(side, side) : renderer.defaultSize();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter, QRectF(QPointF(0, 0), size));
  painter.end();
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "render_picture: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
