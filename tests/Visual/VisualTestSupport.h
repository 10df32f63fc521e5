#pragma once
// Shared pieces of the control tests: one offscreen QApplication per test process with
// pinned fonts, style, scale and locale; placeholder pictures drawn in code; and golden
// screenshot comparison.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

namespace kvt::test {

// Creates the process's QApplication on first use: offscreen platform, scale factor 1,
// a private fontconfig setup that knows only Liberation fonts, the Fusion style and the
// C locale. Everything that could differ between machines is fixed here.
// Make: the application object to create (a QApplication subclass); null: QApplication.
using TAppFactory = QApplication* (*)(int& argc, char** argv);
void EnsureVisualApp(TAppFactory Make = nullptr);

// Delivers posted events (pending paints included).
void FlushEvents();

// Placeholder pictures, drawn in code: Kind picks one of a few simple glyphs, drawn in
// the upper middle of a transparent square.
QImage PlaceholderIcon(int Size, const QColor& Colour, int Kind);
// The badge picture of the top bar: a disc around (47, 11) of a 64-pixel square.
QImage PlaceholderNumberImage(const QColor& Colour);
QImage PlaceholderLogo(const QColor& Colour);

// The widget as it is painted now.
QImage Screenshot(QWidget& Widget);

// Compares Actual with tests/Visual/golden/<Name>.png, allowing small anti-aliasing
// differences. Actual is always written to <build>/visual-screens/<Name>.png; with
// KVT_UPDATE_GOLDEN=1 set it also becomes the golden image.
::testing::AssertionResult MatchesGolden(const QImage& Actual, const QString& Name);

class TVisualTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { EnsureVisualApp(); }
};

}  // namespace kvt::test
