/*
 * Draws the program's icons from a PDF held as a Qt resource and builds its bars, buttons and grid
 * in a common look. The document is opened once through Poppler on first use. Every icon goes
 * through Coverage, which renders the page oversampled, averages its alpha into a mask and caches
 * that mask under one mutex, keyed by page, size and ratio. CreateIcon then pours a colour into
 * the cached mask, so one render serves every colour of an icon. The bar, button and grid helpers
 * take their pictures from CreateIcon.
 */
#include "App/UnitImages.h"

#include <QEvent>
#include <QFile>
#include <QCoreApplication>
#include <QHash>
#include <QHeaderView>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <poppler-qt6.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "App/UnitTranslate.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {

// Samples per output pixel in each direction; ReduceCoverage divides by 256, which is 16 × 16, so
// that divisor must change with this value.
constexpr int Oversampling = 16;
// At Size 100 a page is drawn at 88 dpi, so TargetSize's scale is 88 / 72 × Size / 100 × Ratio.
constexpr double IconDpi = 88.0;

// FDocument stays null when the resource cannot be read or parsed. Coverage, ClearIconCache and
// IconPageCount take FLock before touching either member.
struct TIconDocument {
  std::unique_ptr<Poppler::Document> FDocument;
  // Coverage (Format_Alpha8) by page and target size in pixels; the colour is applied last.
  QHash<quint64, QImage> FCoverage;
  std::mutex FLock;
};

// call_once makes the first caller on any thread do the opening. An open that fails still counts
// as done and is not tried again, so every later icon comes back null.
TIconDocument& Icons() {
  static TIconDocument icons;
  static std::once_flag opened;
  std::call_once(opened, [] {
    QFile file(QStringLiteral(":/kvt/icons.pdf"));
    if (!file.open(QIODevice::ReadOnly)) return;
    icons.FDocument = Poppler::Document::loadFromData(file.readAll());
    if (icons.FDocument) {
      // IgnorePaperColor leaves the page background transparent, so the rendered alpha holds only
      // the drawn shape, which is what ReduceCoverage averages.
      icons.FDocument->setRenderHint(Poppler::Document::Antialiasing, true);
      icons.FDocument->setRenderHint(Poppler::Document::IgnorePaperColor, true);
    }
  });
  return icons;
}

// Example: a 72 × 72 point page at Size 100 and Ratio 1 gives scale 88 / 72, so 88 × 88 pixels.
// Size −24 at Ratio 2 gives 48 pixels high. Size 0 takes the second branch and becomes 1 pixel
// high.
QSize TargetSize(const QSizeF& PagePoints, int Size, qreal Ratio) {
  if (Size >= 1) {
    const double scale = IconDpi / 72.0 * Size / 100.0 * Ratio;
    return {std::max(1, int(std::lround(PagePoints.width() * scale))),
            std::max(1, int(std::lround(PagePoints.height() * scale)))};
  }
  const int height = std::max(1, int(std::lround(-Size * Ratio)));
  return {std::max(1, int(std::lround(height * PagePoints.width() / PagePoints.height()))), height};
}

// Averages each 16 × 16 block of the drawn alpha into one coverage value.
QImage ReduceCoverage(const QImage& Drawn, const QSize& Target) {
  // Drawn must hold 4 bytes per pixel and measure at least Target × 16 in each direction. Rounding
  // example: a block of 128 fully opaque samples sums to 32640, and (32640 + 128) / 256 = 128. The
  // maximum, 255 × 256 + 128, still divides to 255.
  QImage coverage(Target, QImage::Format_Alpha8);
  for (int y = 0; y < Target.height(); ++y) {
    uchar* out = coverage.scanLine(y);
    for (int x = 0; x < Target.width(); ++x) {
      int sum = 0;
      for (int sy = 0; sy < Oversampling; ++sy) {
        const auto* in = reinterpret_cast<const QRgb*>(Drawn.constScanLine(y * Oversampling + sy)) + x * Oversampling;
        for (int sx = 0; sx < Oversampling; ++sx) sum += qAlpha(in[sx]);
      }
      out[x] = static_cast<uchar>((sum + 128) / 256);
    }
  }
  return coverage;
}

// The lock is held through the render, so only one thread at a time uses the Poppler document or
// the cache.
QImage Coverage(int Page, int Size, qreal Ratio) {
  TIconDocument& icons = Icons();
  std::lock_guard guard(icons.FLock);
  // Pages are numbered from 1. An out-of-range page returns a null image and nothing is cached for
  // it.
  if (!icons.FDocument || Page < 1 || Page > icons.FDocument->numPages()) return {};
  // Example: page 3, Size 100, Ratio 1.0 gives 3 << 48 ^ 100 << 16 ^ 100. Ratios that round to the
  // same hundredth share one entry.
  const quint64 key = quint64(quint32(Page)) << 48 ^ quint64(quint32(Size)) << 16 ^ quint64(std::lround(Ratio * 100));
  if (auto found = icons.FCoverage.constFind(key); found != icons.FCoverage.cend()) return *found;
  const std::unique_ptr<Poppler::Page> page(icons.FDocument->page(Page - 1));
  if (!page) return {};
  const QSizeF points = page->pageSizeF();
  const QSize target = TargetSize(points, Size, Ratio);
  // Each dpi makes the page's points × dpi / 72 equal the target × 16, so the render exactly fills
  // the region that ReduceCoverage reads.
  const double dpiX = target.width() * Oversampling * 72.0 / points.width();
  const double dpiY = target.height() * Oversampling * 72.0 / points.height();
  QImage drawn = page->renderToImage(dpiX, dpiY, 0, 0, target.width() * Oversampling, target.height() * Oversampling);
  if (drawn.isNull()) return {};
  // After conversion each pixel can be read as a QRgb, which ReduceCoverage relies on.
  drawn = drawn.convertToFormat(QImage::Format_ARGB32);
  QImage coverage = ReduceCoverage(drawn, target);
  // Only successful renders are stored; a failed page is rendered again on the next request.
  icons.FCoverage.insert(key, coverage);
  return coverage;
}

// Keeps a right-aligned command bar against its panel's right edge when the panel resizes.
class TRightEdgeKeeper final : public QObject {
public:
  // The keeper is a child of the bar, so it is deleted with the bar. It filters the panel's
  // events, not the bar's.
  TRightEdgeKeeper(QWidget* Panel, QWidget* Bar) : QObject(Bar), FBar(Bar) { Panel->installEventFilter(this); }
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    // Returning false still hands the resize on to the panel.
    if (Event->type() == QEvent::Resize) FBar->move(static_cast<QWidget*>(Watched)->width() - FBar->width(), FBar->y());
    return false;
  }

private:
  QWidget* FBar;
};

}  // namespace

QImage LoadImageResource(const QString& Name) {
  static const QStringList Known = {QStringLiteral("COLORDOT"), QStringLiteral("LOGOBLUE"), QStringLiteral("LOGOWHITE")};
  if (!Known.contains(Name)) return {};
  return QImage(QStringLiteral(":/kvt/images/%1.png").arg(Name));
}

// Integer division truncates: a grey channel of 128 under a colour channel of 200 becomes 200 ×
// 128 / 255 = 100.
void TintImage(QImage& Image, const QColor& Colour) {
  if (Image.isNull()) return;
  if (Image.format() != QImage::Format_ARGB32) Image = Image.convertToFormat(QImage::Format_ARGB32);
  const int r = Colour.red(), g = Colour.green(), b = Colour.blue();
  for (int y = 0; y < Image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(Image.scanLine(y));
    for (int x = 0; x < Image.width(); ++x) {
      const QRgb p = line[x];
      line[x] = qRgba(r * qRed(p) / 255, g * qGreen(p) / 255, b * qBlue(p) / 255, qAlpha(p));
    }
  }
}

// The caller's colour supplies RGB with its own alpha masked off, and the coverage value becomes
// the alpha in non-premultiplied ARGB32. With a ratio of 2, the doubled pixels are shown at the
// same logical size.
QImage CreateIcon(int Page, const QColor& Colour, int Size, qreal DevicePixelRatio) {
  const QImage coverage = Coverage(Page, Size, DevicePixelRatio);
  if (coverage.isNull()) return {};
  QImage icon(coverage.size(), QImage::Format_ARGB32);
  const QRgb rgb = Colour.rgb() & 0xFFFFFF;
  const int width = icon.width(), height = icon.height();  // (out of the loops: calls into Qt)
  for (int y = 0; y < height; ++y) {
    const uchar* alpha = coverage.constScanLine(y);
    auto* out = reinterpret_cast<QRgb*>(icon.scanLine(y));
    for (int x = 0; x < width; ++x) out[x] = rgb | QRgb(alpha[x]) << 24;
  }
  icon.setDevicePixelRatio(DevicePixelRatio);
  return icon;
}

// The document stays open; only the masks are dropped.
void ClearIconCache() {
  TIconDocument& icons = Icons();
  std::lock_guard guard(icons.FLock);
  icons.FCoverage.clear();
}

int IconPageCount() {
  TIconDocument& icons = Icons();
  std::lock_guard guard(icons.FLock);
  return icons.FDocument ? icons.FDocument->numPages() : 0;
}

// Both pictures are drawn at Size 100 and ratio 1 from one cached mask. Tag and FrameClass are
// stored on the button for the caller.
TModernBarButton& CreateNavButton(TModernBar& Bar, const QString& CaptionKey, int Page, int Tag,
                                  const QMetaObject* FrameClass, TModernBarItem::TClickHandler OnClick) {
  TModernBarButton& button = Bar.AddButton(TranslateText(CaptionKey), CreateIcon(Page, Qt::white, 100), std::move(OnClick));
  button.SetImageDisabled(CreateIcon(Page, QColor(117, 151, 172), 100));
  button.FTag = Tag;
  button.FTagControlClass = FrameClass;
  return button;
}

TModernBar* CreateCommandBar(QWidget* Panel, bool LeftAligned) {
  constexpr int Width = 528, Height = 73;
  auto* bar = new TModernBar(Panel);
  if (LeftAligned) {
    bar->SetStyle("VardaneButtonsLeft");
    bar->setGeometry(45, 0, Width, Height);
  } else {
    bar->SetStyle("VardaneButtons");
    bar->SetAnchors(false, true);
    // The first position comes from the panel's width at this moment; after that the anchors and
    // TRightEdgeKeeper follow later resizes.
    bar->setGeometry(Panel->width() - Width, 0, Width, Height);
    new TRightEdgeKeeper(Panel, bar);
  }
  bar->show();
  return bar;
}

// The normal, disabled and pressed pictures share Page and Size, so all three are coloured from
// one cached mask.
TModernBarButton& CreateCommandButton(TModernBar& Bar, const QString& CaptionKey, int Page, int Size, bool Visible,
                                      bool Enabled, TModernBarItem::TClickHandler OnClick) {
  TModernBarButton& button =
      Bar.AddButton(TranslateText(CaptionKey), CreateIcon(Page, QColor(87, 87, 87), Size), std::move(OnClick));
  button.SetImageDisabled(CreateIcon(Page, QColor(179, 179, 179), Size));
  button.SetImagePressed(CreateIcon(Page, Qt::white, Size));
  button.SetEnabled(Enabled);
  button.SetVisible(Visible);
  return button;
}

TDataSetList* CreateDataSetList(const IMemDataView& View, QWidget* Panel) {
  // With no application object the thread check is skipped.
  if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
    throw std::logic_error("Assertion failure");
  constexpr int RowHeight = 26, HeaderHeight = 26;
  auto* grid = new TDataSetList(Panel);
  // 10 and 8 points on a 96-dpi screen (13 and 11 pixels); Arial or its metric twin by name,
  // as every font of the program, so no fontconfig alias decides (without one, a bare
  // "Arial" can match a fixed-pitch face).
  grid->setFont(VisualFont(14));
  grid->header()->setFont(VisualFont(12));
  grid->header()->setFixedHeight(HeaderHeight);
  grid->setFrameShape(QFrame::NoFrame);
  grid->setStyleSheet(QStringLiteral("QTreeView::item { height: %1px; }").arg(RowHeight));
  grid->SetHeaderHint(Translate(QStringLiteral("ExplainRightMouseButtonHint")));
  grid->SetUseStateColors(false);
  grid->SetStripeColors({RGBColor(255, 255, 255), RGBColor(238, 238, 238)});
  // A zero-margin column is created only when Panel has none. Otherwise the grid is appended after
  // whatever the existing layout already holds.
  if (!Panel->layout()) {
    auto* layout = new QVBoxLayout(Panel);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  Panel->layout()->addWidget(grid);
  grid->SetDataView(View);
  return grid;
}

}  // namespace kvt
