// render_picture: draws an SVG picture of the window into a PNG file at the picture's own
// size, at build time. The window then loads plain PNG files and needs neither the SVG
// module nor its image and icon plugins at run time.
//
// Usage: render_picture SVG PNG   Exit status: 0 written, 1 failed, 2 bad usage.
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: render_picture SVG PNG\n", stderr);
    return 2;
  }
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid() || renderer.defaultSize().isEmpty()) {
    std::fprintf(stderr, "render_picture: %s is not an SVG picture with a size\n", argv[1]);
    return 1;
  }
  // As the SVG image reader draws it: premultiplied ARGB on transparent, the whole picture.
  QImage image(renderer.defaultSize(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter, QRectF(QPointF(0, 0), renderer.defaultSize()));
  painter.end();
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "render_picture: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
