/*
 * Fixes everything in a test process's environment that could change how widgets paint, draws
 * placeholder pictures in code, and compares screenshots with committed golden PNGs.
 * EnsureVisualApp must run before any widget exists: it writes a private fontconfig file and sets
 * environment variables that Qt reads when the application object is built, then fixes style,
 * palette, locale and font. Screenshot and MatchesGolden both convert to ARGB32, so the pixel loop
 * reads both images with the same layout.
 */
#include "VisualTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QStyle>
#include <QStyleFactory>

#include <cstdlib>

namespace kvt::test {

namespace {

const char* const LiberationFontDir = "/usr/share/fonts/truetype/liberation2";

// A fontconfig setup of our own: only the Liberation fonts, grey-scale anti-aliasing and
// slight hinting, whatever the machine's own configuration says.
QString WritePrivateFontConfig() {
  // The fontconfig file and its cache directory live under the build tree, so this setup writes no
  // cache into the user's own fontconfig cache.
  const QString dir = QStringLiteral(KVT_BINARY_DIR "/visual-fonts");
  QDir().mkpath(dir + QStringLiteral("/cache"));
  const QString path = dir + QStringLiteral("/fonts.conf");
  const QString text = QStringLiteral(
                           "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                           "  <dir>%1</dir>\n  <cachedir>%2/cache</cachedir>\n"
                           "  <match target=\"font\">\n"
                           "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
                           "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
                           "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
                           "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
                           "    <edit name=\"lcdfilter\" mode=\"assign\"><const>lcdnone</const></edit>\n"
                           "  </match>\n</fontconfig>\n")
                           .arg(QString::fromLatin1(LiberationFontDir), dir);
  QSaveFile file(path);  // test processes may start side by side: replace atomically
  // If the file cannot be opened, the path is still returned, and FONTCONFIG_FILE then names
  // whatever file is already there.
  if (file.open(QIODevice::WriteOnly)) {
    file.write(text.toUtf8());
    file.commit();
  }
  return path;
}

void PinEnvironment() {
  // These must be set before the application object exists, because Qt reads the platform and
  // scaling variables when it is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_FONT_DPI", "96");
  qputenv("LANG", "C");
  qputenv("FONTCONFIG_FILE", WritePrivateFontConfig().toLocal8Bit());
  // Qt expects this directory to exist with owner-only permissions, so a 0700 directory under the
  // build tree is used when the machine provides none.
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    const QString runtime = QStringLiteral(KVT_BINARY_DIR "/visual-runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
  }
}

}  // namespace

void EnsureVisualApp(TAppFactory Make) {
  if (QApplication::instance()) return;
  PinEnvironment();
  // These are static because QApplication keeps a reference to argc and uses argv after
  // construction, and the application object is never deleted.
  static int argc = 1;
  static char name[] = "kvt_visual_tests";
  static char* argv[] = {name, nullptr};
  if (Make) Make(argc, argv);  // lives until the process ends
  else new QApplication(argc, argv);
  // The palette is taken from the Fusion style just installed, so colours do not follow the host
  // theme.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(QApplication::style()->standardPalette());
  QLocale::setDefault(QLocale::c());
  QFont font;
  font.setFamilies({QStringLiteral("Liberation Sans")});
  // A pixel size keeps the glyph size independent of the DPI setting.
  font.setPixelSize(12);
  QApplication::setFont(font);
}

void FlushEvents() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

namespace {
QImage TransparentImage(int Width, int Height) {
  QImage image(Width, Height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}
}  // namespace

QImage PlaceholderIcon(int Size, const QColor& Colour, int Kind) {
  QImage image = TransparentImage(Size, Size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Like the real icons, the glyph fills the middle of the picture and leaves room
  // below it for a two-line caption.
  p.translate(Size * 0.22, Size * 0.12);
  // The glyph is drawn on a 32-unit grid scaled to 56 % of Size and shifted 22 % in, which centres
  // it horizontally and leaves the lower 32 % free. For Size 64, one unit is 1.12 pixels and the
  // glyph spans x 14.08 to 49.92.
  p.scale(Size * 0.56 / 32.0, Size * 0.56 / 32.0);
  QPen pen(Colour, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Kind wraps modulo 4, so Kind 5 draws the list; a negative Kind leaves a negative remainder and
  // falls through to the tick.
  switch (Kind % 4) {
    case 0:  // a play sign in a ring
      p.drawEllipse(QRectF(4, 4, 24, 24));
      p.setBrush(Colour);
      p.drawPolygon(QPolygonF({QPointF(13, 10.5), QPointF(22, 16), QPointF(13, 21.5)}));
      break;
    case 1:  // a list
      for (int row = 0; row < 3; ++row) {
        p.drawPoint(QPointF(6, 9 + row * 7));
        p.drawLine(QPointF(11, 9 + row * 7), QPointF(27, 9 + row * 7));
      }
      break;
    case 2: {  // a person
      p.drawEllipse(QRectF(11, 4, 10, 10));
      QPainterPath body;
      body.moveTo(5, 28);
      body.cubicTo(5, 17, 27, 17, 27, 28);
      p.drawPath(body);
      break;
    }
    default:  // a tick in a square
      p.drawRoundedRect(QRectF(5, 5, 22, 22), 4, 4);
      p.drawPolyline(QPolygonF({QPointF(10, 16.5), QPointF(14.5, 21), QPointF(22.5, 11.5)}));
      break;
  }
  return image;
}

QImage PlaceholderNumberImage(const QColor& Colour) {
  QImage image = TransparentImage(64, 64);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Colour);
  // Only the top-right corner is painted: radius 11 about (47, 11) touches the top edge and stops
  // 6 pixels short of the right edge.
  p.drawEllipse(QPointF(47, 11), 11, 11);
  return image;
}

QImage PlaceholderLogo(const QColor& Colour) {
  QImage image = TransparentImage(120, 36);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Colour);
  p.drawRoundedRect(QRectF(1, 4, 28, 28), 7, 7);
  p.setBrush(Qt::transparent);
  // Clear mode erases the ellipse from the square, leaving a transparent hole; source-over is
  // restored before the text is drawn.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.drawEllipse(QRectF(8, 11, 14, 14));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  QFont font;
  font.setFamilies({QStringLiteral("Liberation Sans")});
  font.setPixelSize(22);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Colour);
  p.drawText(QRect(36, 0, 84, 36), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("KVT"));
  return image;
}

QImage Screenshot(QWidget& Widget) {
  return Widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

::testing::AssertionResult MatchesGolden(const QImage& Actual, const QString& Name) {
  const QString screens = QStringLiteral(KVT_BINARY_DIR "/visual-screens");
  QDir().mkpath(screens);
  const QImage actual = Actual.convertToFormat(QImage::Format_ARGB32);
  // The actual picture is saved before comparing, so a failing run leaves it on disk for
  // inspection.
  actual.save(screens + QLatin1Char('/') + Name + QStringLiteral(".png"));
  const QString goldenPath = QStringLiteral(KVT_SOURCE_DIR "/tests/Visual/golden/") + Name + QStringLiteral(".png");
  // In update mode the golden file is overwritten before it is read, so the comparison below
  // checks the picture against itself.
  if (qEnvironmentVariable("KVT_UPDATE_GOLDEN") == QLatin1String("1")) actual.save(goldenPath);
  const QImage golden = QImage(goldenPath).convertToFormat(QImage::Format_ARGB32);
  if (golden.isNull()) return ::testing::AssertionFailure() << "no golden image " << goldenPath.toStdString();
  if (golden.size() != actual.size())
    return ::testing::AssertionFailure() << "size " << actual.width() << "x" << actual.height() << " differs from golden "
                                         << golden.width() << "x" << golden.height();
  // Glyph edges may shift a little between FreeType releases: a pixel counts as
  // different only beyond a channel difference of 40, and 0.5 % of them may differ.
  constexpr int ChannelTolerance = 40;
  qsizetype different = 0;
  for (int y = 0; y < actual.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const auto* g = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      const bool near = std::abs(qRed(a[x]) - qRed(g[x])) <= ChannelTolerance &&
                        std::abs(qGreen(a[x]) - qGreen(g[x])) <= ChannelTolerance &&
                        std::abs(qBlue(a[x]) - qBlue(g[x])) <= ChannelTolerance &&
                        std::abs(qAlpha(a[x]) - qAlpha(g[x])) <= ChannelTolerance;
      if (!near) ++different;
    }
  }
  // Integer division gives the 0.5 % budget: a 760 x 88 picture has 66880 pixels, of which 334 may
  // differ.
  const qsizetype allowed = actual.width() * actual.height() / 200;
  if (different > allowed)
    return ::testing::AssertionFailure() << different << " pixels differ from " << goldenPath.toStdString()
                                         << " (at most " << allowed << " may); see " << screens.toStdString();
  return ::testing::AssertionSuccess();
}

}  // namespace kvt::test
