// Pictures: icon coverage from the icon document, colouring, sizes, tinting, and the
// builders' bars and buttons.

#include <QFontInfo>
#include <QHeaderView>
#include <QLayout>
#include <QWidget>

#include <cmath>

#include "App/AppTestSupport.h"
#include "App/UnitImages.h"
#include "App/UnitTranslate.h"
#include "Visual/UnitDataSetList.h"

namespace kvt::test {
namespace {

using ImagesTest = TAppTest;

// The share of a pixel covered by the disc of radius R around (Cx, Cy), by fine sampling.
double DiscCoverage(int X, int Y, double Cx, double Cy, double R) {
  // Each pixel is split into a 32×32 grid, and each sub-cell is tested at its centre, so the
  // result is the share of those 1024 samples that fall inside the disc.
  constexpr int N = 32;
  int inside = 0;
  for (int sy = 0; sy < N; ++sy)
    for (int sx = 0; sx < N; ++sx) {
      const double dx = X + (sx + 0.5) / N - Cx, dy = Y + (sy + 0.5) / N - Cy;
      // The comparison adds 0 or 1, and samples exactly on the rim count as inside.
      inside += dx * dx + dy * dy <= R * R;
    }
  return double(inside) / (N * N);
}

// Page 27 is a filled disc of radius 10 around (47, 11) of the 64-pixel page.
TEST_F(ImagesTest, CoverageMatchesTheDrawnShape) {
  // The icon document has 27 pages, so page 27 is the last valid page.
  ASSERT_EQ(IconPageCount(), 27);
  const QImage icon = CreateIcon(Icon::NumberBadge, QColor(229, 35, 34), 100);
  ASSERT_EQ(icon.size(), QSize(64, 64));
  int worst = 0;
  double total = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const QRgb p = icon.pixel(x, y);
      // Coverage is scaled to an alpha of 0..255 and rounded; for example, a coverage of 0.5 gives
      // 127.5, which lround turns into 128.
      const int expected = int(std::lround(255 * DiscCoverage(x, y, 47, 11, 10)));
      // The largest single-pixel error and the summed error are both tracked, so the test checks a
      // per-pixel bound of 12 and a mean error below 1.
      worst = std::max(worst, std::abs(qAlpha(p) - expected));
      total += std::abs(qAlpha(p) - expected);
      if (qAlpha(p) > 0) {
        // Only RGB is compared, with alpha masked off, so even partly covered edge pixels must
        // keep the exact requested colour.
        ASSERT_EQ(p & 0xFFFFFF, qRgb(229, 35, 34) & 0xFFFFFF);
      }
    }
  EXPECT_LE(worst, 12);
  EXPECT_LT(total / (64 * 64), 1.0);
  // The centre is fully covered; (10, 50) lies about 54 pixels from the centre, far outside radius
  // 10.
  EXPECT_EQ(qAlpha(icon.pixel(47, 11)), 255);
  EXPECT_EQ(qAlpha(icon.pixel(10, 50)), 0);
}

TEST_F(ImagesTest, SizesAndPages) {
  // A size of 100 gave 64 pixels above and 50 gives 32, so the size scales the 64-pixel page.
  EXPECT_EQ(CreateIcon(Icon::Save, Qt::black, 50).size(), QSize(32, 32));
  EXPECT_EQ(CreateIcon(Icon::Save, Qt::black, -20).size(), QSize(20, 20));  // negative: pixel height
  // A ratio of 2.0 doubles the pixel size to 64 and records the ratio, so the logical size stays
  // 32.
  const QImage hidpi = CreateIcon(Icon::Save, Qt::black, 50, 2.0);
  EXPECT_EQ(hidpi.size(), QSize(64, 64));
  EXPECT_EQ(hidpi.devicePixelRatio(), 2.0);
  // Pages outside 1..27 give a null image.
  EXPECT_TRUE(CreateIcon(0, Qt::black, 100).isNull());
  EXPECT_TRUE(CreateIcon(28, Qt::black, 100).isNull());
  // Every icon the program uses has something drawn on its page; the pages between are blank.
  for (int page = 1; page <= 27; ++page) {
    const QImage icon = CreateIcon(page, Qt::black, 50);
    int drawn = 0;
    for (int y = 0; y < icon.height(); ++y)
      for (int x = 0; x < icon.width(); ++x) drawn += qAlpha(icon.pixel(x, y)) > 0;
    // These are the drawn pages; any other page in range must be fully transparent.
    const bool used = QList<int>{1, 2, 3, 5, 6, 7, 8, 9, 11, 13, 14, 15, 17, 18, 19, 21, 27}.contains(page);
    EXPECT_EQ(drawn > 0, used) << "page " << page;
  }
}

TEST_F(ImagesTest, TintScalesEveryChannel) {
  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(255, 255, 255, 255));
  image.setPixel(1, 0, qRgba(128, 64, 10, 77));
  TintImage(image, QColor(74, 100, 200));
  EXPECT_EQ(image.pixel(0, 0), qRgba(74, 100, 200, 255));
  // Each colour channel is multiplied by the tint channel over 255 with integer division, and
  // alpha is kept: 74*128/255 = 37, 100*64/255 = 25, 200*10/255 = 7, while white becomes the tint
  // exactly.
  EXPECT_EQ(image.pixel(1, 0), qRgba(74 * 128 / 255, 100 * 64 / 255, 200 * 10 / 255, 77));
}

TEST_F(ImagesTest, PicturesOfTheProgram) {
  for (const char* name : {"COLORDOT", "LOGOBLUE", "LOGOWHITE"}) {
    const QImage image = LoadImageResource(QString::fromLatin1(name));
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_TRUE(image.hasAlphaChannel()) << name;
  }
  // An unknown resource name yields a null image.
  EXPECT_TRUE(LoadImageResource(QStringLiteral("NOSUCH")).isNull());
}

TEST_F(ImagesTest, CommandBarsKeepTheirPlace) {
  QWidget panel;
  panel.resize(800, 73);
  panel.show();
  TModernBar* right = CreateCommandBar(&panel, false);
  // The right bar is 528 wide and the panel's full height, at x = 800 - 528 = 272, and it moves to
  // 472 when the panel widens to 1000.
  EXPECT_EQ(right->geometry(), QRect(800 - 528, 0, 528, 73));
  panel.resize(1000, 73);
  EXPECT_EQ(right->x(), 1000 - 528);
  // The left bar is placed at x = 45 instead.
  TModernBar* left = CreateCommandBar(&panel, true);
  EXPECT_EQ(left->geometry(), QRect(45, 0, 528, 73));

  int clicks = 0;
  TModernBarButton& save =
      CreateCommandButton(*right, QStringLiteral("Save"), Icon::Save, 50, true, false, [&](auto&) { ++clicks; });
  EXPECT_EQ(save.Caption(), Translate(QStringLiteral("Save")));
  EXPECT_FALSE(save.Enabled());
  EXPECT_TRUE(save.Visible());
  TModernBarButton& nav = CreateNavButton(*left, QStringLiteral("About"), Icon::About, 11, &QWidget::staticMetaObject, {});
  // The tag and the class pointer given to the nav button are stored on it unchanged.
  EXPECT_EQ(nav.FTag, 11);
  EXPECT_EQ(nav.FTagControlClass, &QWidget::staticMetaObject);
}

TEST_F(ImagesTest, FramesGridHasTheCommonLook) {
  IMemDataSet rows = CreateMemDataSet("Rows", "ID:int#Name:str");
  for (int i = 1; i <= 3; ++i) rows->AddRecord({i, u"row"});
  QWidget panel;
  panel.resize(400, 200);
  panel.show();
  IMemDataView view = CreateDataView(rows);
  view->AddColumn()->Initialize(u"ID", 0, 50, TMemViewColumnFlags(), taRightJustify);
  view->AddColumn()->Initialize(u"Name", 1, 120, TMemViewColumnFlags());
  TDataSetList* grid = CreateDataSetList(view, &panel);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->parentWidget(), &panel);
  EXPECT_EQ(grid->RowCount(), 3);
  EXPECT_FALSE(grid->UseStateColors());
  // Rows alternate between white and light grey, and state colours are off.
  EXPECT_EQ(grid->StripeColors(), (std::vector<TColor>{RGBColor(255, 255, 255), RGBColor(238, 238, 238)}));
  EXPECT_EQ(grid->HeaderHint(), Translate(QStringLiteral("ExplainRightMouseButtonHint")));
  EXPECT_EQ(grid->frameShape(), QFrame::NoFrame);
  // Arial, or its metric twin where Arial is not installed (never any other font).
  for (const QFont& font : {grid->font(), grid->header()->font()})
    EXPECT_TRUE(QStringList({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")})
                    .contains(QFontInfo(font).family()))
        << QFontInfo(font).family().toStdString();
  // Fills the panel: the only item of a layout without margins.
  ASSERT_NE(panel.layout(), nullptr);
  // The grid is the only item of the panel's layout and has zero margins, so it fills the panel.
  EXPECT_EQ(panel.layout()->count(), 1);
  EXPECT_EQ(panel.layout()->indexOf(grid), 0);
  EXPECT_EQ(panel.layout()->contentsMargins(), QMargins());
}

}  // namespace
}  // namespace kvt::test
