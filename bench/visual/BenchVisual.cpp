// The painted command bar against Qt's own QToolBar carrying the same twelve actions
// (same pictures, captions under the pictures, same size): time of one full repaint,
// and of one sweep of the mouse across all twelve items with a repaint after each move.
// Offscreen platform, so the numbers measure painting, not a display server.
#include <benchmark/benchmark.h>

#include "QtBenchSanitizer.h"

#include <QAction>
#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QToolBar>

#include <memory>

#include "Visual/UnitFlatStyle.h"

namespace {

constexpr int ItemCount = 12;
// Each item is BarHeight - 4 = 69 pixels wide, so both bars are 12 * 69 = 828 by 73 pixels.
constexpr int BarHeight = 73;
constexpr int IconSize = 48;

// Qt reads these variables when the application is constructed, so they are set first; argc and
// argv are static because QApplication keeps referring to them for its lifetime.
void EnsureApp() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  static int argc = 1;
  static char name[] = "bench_visual";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

QImage BenchIcon(int Index) {
  QImage image(IconSize, IconSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(87, 87, 87), 2));
  p.drawEllipse(QRectF(12, 6, 24, 24));
  p.drawText(QRect(12, 6, 24, 24), Qt::AlignCenter, QString::number(Index));
  return image;
}

QString Caption(int Index) { return QStringLiteral("Command %1").arg(Index); }

struct TModernFixture {
  kvt::TModernBar Bar;
  // show() followed by processEvents() lets layout and polishing finish before timing starts, so
  // the first measured repaint does no set-up work.
  TModernFixture() {
    Bar.SetStyle("VardaneButtonsLeft");
    for (int n = 0; n < ItemCount; ++n) Bar.AddButton(Caption(n), BenchIcon(n), [](kvt::TModernBarItem&) {});
    Bar.resize(ItemCount * (BarHeight - 4), BarHeight);
    Bar.show();
    QCoreApplication::processEvents();
  }
  QWidget& Widget() { return Bar; }
  // The centre is computed from the fixed item width, e.g. index 2 gives x = 2 * 69 + 34 = 172 and
  // y = 36.
  QPoint ItemCentre(int Index) const { return QPoint(Index * (BarHeight - 4) + (BarHeight - 4) / 2, BarHeight / 2); }
};

struct TToolBarFixture {
  QToolBar Bar;
  TToolBarFixture() {
    Bar.setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    Bar.setIconSize(QSize(IconSize, IconSize));
    // A non-movable toolbar draws no move handle.
    Bar.setMovable(false);
    for (int n = 0; n < ItemCount; ++n) Bar.addAction(QIcon(QPixmap::fromImage(BenchIcon(n))), Caption(n));
    Bar.resize(ItemCount * (BarHeight - 4), BarHeight);
    Bar.show();
    QCoreApplication::processEvents();
  }
  QWidget& Widget() { return Bar; }
  QPoint ItemCentre(int Index) const {
    // Reads the real button geometry, which exists only after the layout done in the constructor.
    QWidget* button = Bar.widgetForAction(Bar.actions().at(Index));
    return button->geometry().center();
  }
};

template <class TFixture>
void BM_Repaint(benchmark::State& State) {
  EnsureApp();
  TFixture fixture;
  // repaint() paints at once instead of scheduling an update, so each iteration is one complete
  // paint.
  for (auto _ : State) fixture.Widget().repaint();
  State.SetItemsProcessed(State.iterations());
}

template <class TFixture>
void BM_HoverSweep(benchmark::State& State) {
  EnsureApp();
  TFixture fixture;
  QWidget& widget = fixture.Widget();
  for (auto _ : State) {
    for (int n = 0; n < ItemCount; ++n) {
      QTest::mouseMove(&widget, fixture.ItemCentre(n));
      widget.repaint();
    }
    // Moves the pointer away from item 0's centre, so the first move of the next sweep is a real
    // change of position.
    QTest::mouseMove(&widget, QPoint(widget.width() - 1, 1));
  }
  // Each iteration covers twelve hover moves, each followed by a repaint.
  State.SetItemsProcessed(State.iterations() * ItemCount);
}

// The repaint runs are fixed at 1000 iterations, while the sweep runs let the library choose the
// count.
BENCHMARK_TEMPLATE(BM_Repaint, TModernFixture)->Name("Repaint/ModernBar")->Iterations(1000);
BENCHMARK_TEMPLATE(BM_Repaint, TToolBarFixture)->Name("Repaint/QToolBar")->Iterations(1000);
BENCHMARK_TEMPLATE(BM_HoverSweep, TModernFixture)->Name("HoverSweep/ModernBar");
BENCHMARK_TEMPLATE(BM_HoverSweep, TToolBarFixture)->Name("HoverSweep/QToolBar");

}  // namespace

BENCHMARK_MAIN();
