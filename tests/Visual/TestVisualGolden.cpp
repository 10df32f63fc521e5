// Screenshots of the bars in each style and of the date edit with its calendar open,
// compared with the committed golden images. Each picture shows every state at once:
// a selected, a hot, a disabled and a badged button, and the logo.
#include <QPainter>
#include <QTest>

#include "Visual/UnitFlatStyle.h"
#include "Visual/UnitLumoEdit.h"
#include "Visual/UnitLumoEditComboContainer.h"
#include "VisualTestSupport.h"

namespace kvt::test {
namespace {

class Golden : public TVisualTest {};

struct TButtonSpec {
  const char* Caption;
  int Glyph;
};

// Selected: index 1; hot: index 0 (under the mouse); disabled: the last.
void FillBar(TModernBar& Bar, std::initializer_list<TButtonSpec> Buttons, int IconSize, const QColor& Normal,
             const QColor& Disabled, const QColor& Pressed, int Badge) {
  for (const TButtonSpec& spec : Buttons) {
    auto& button = Bar.AddButton(QString::fromUtf8(spec.Caption), PlaceholderIcon(IconSize, Normal, spec.Glyph));
    button.SetImageDisabled(PlaceholderIcon(IconSize, Disabled, spec.Glyph));
    if (Pressed.isValid()) button.SetImagePressed(PlaceholderIcon(IconSize, Pressed, spec.Glyph));
  }
  static_cast<TModernBarButton&>(Bar.GetItem(1)).SetNumberOverlay(Badge);
  Bar.GetItem(Bar.GetItemCount() - 1).SetEnabled(false);
  Bar.SetActiveItem(&Bar.GetItem(1));
}

// Disabling an item fitted the bar to its items; the pictures show it wider.
void ShowWithHotFirstItem(TModernBar& Bar, int Width, int Height) {
  Bar.resize(Width, Height);
  Bar.show();
  FlushEvents();
  QTest::mouseMove(&Bar, QPoint(Width - 1, 1));  // a move to where the cursor already is would be dropped
  QTest::mouseMove(&Bar, Bar.GetItem(0).GetRect(Bar, Bar.FirstItemX(), 0).center());
}

TEST_F(Golden, TopBar) {
  TModernBar bar;
  bar.SetStyle("VardaneTop");
  bar.SetRightMargin(36);
  bar.SetNumberImage(PlaceholderNumberImage(bar.Look().FNumberBackColor));
  bar.SetLogo(PlaceholderLogo(QColor(183, 205, 221)));
  FillBar(bar,
          {{"Live\nCount", 0}, {"Count\nData", 1}, {"Users", 2}, {"Preferences", 3}, {"Currencies", 1}, {"About", 0}},
          64, Qt::white, QColor(117, 151, 172), QColor(), 7);
  ShowWithHotFirstItem(bar, 760, 88);
  EXPECT_TRUE(MatchesGolden(Screenshot(bar), QStringLiteral("bar-top")));
}

TEST_F(Golden, CommandBars) {
  const struct {
    const char* Style;
    const char* Golden;
    std::initializer_list<TButtonSpec> Buttons;
    int Badge;
  } bars[] = {
      {"VardaneButtons", "bar-buttons", {{"Approve", 3}, {"Export", 1}, {"Print", 0}, {"Delete", 2}}, 3},
      {"VardaneButtonsLeft", "bar-buttons-left",
       {{"Load from\nscale", 1}, {"Save to\nscale", 3}, {"Save", 0}, {"Undo", 2}}, 12},
  };
  for (const auto& spec : bars) {
    SCOPED_TRACE(spec.Style);
    TModernBar bar;
    bar.SetStyle(spec.Style);
    bar.SetLogo(PlaceholderLogo(QColor(0, 88, 122)));
    FillBar(bar, spec.Buttons, 48, QColor(87, 87, 87), QColor(179, 179, 179), Qt::white, spec.Badge);
    ShowWithHotFirstItem(bar, 700, 73);
    EXPECT_TRUE(MatchesGolden(Screenshot(bar), QString::fromLatin1(spec.Golden)));
  }
}

TEST_F(Golden, DateEditWithOpenCalendar) {
  QWidget host;
  host.resize(260, 40);
  host.setAutoFillBackground(true);
  TLumoDateEdit edit(&host);
  edit.setGeometry(10, 8, 150, 24);
  edit.SetTodaySource([] { return EncodeDate(2023, 5, 17); });
  edit.SetDate(EncodeDate(2023, 5, 24));
  host.show();
  FlushEvents();
  edit.DropDown();
  FlushEvents();
  TComboContainer& container = edit.Container();
  const QImage top = Screenshot(host);
  const QImage popup = Screenshot(container);
  const QPoint at = host.mapFromGlobal(container.geometry().topLeft());
  QImage shot(std::max(top.width(), at.x() + popup.width()), at.y() + popup.height(), QImage::Format_ARGB32);
  shot.fill(host.palette().color(QPalette::Window));
  QPainter p(&shot);
  p.drawImage(0, 0, top);
  p.drawImage(at, popup);
  p.end();
  EXPECT_TRUE(MatchesGolden(shot, QStringLiteral("date-edit-calendar")));
  edit.CloseUp();
}

}  // namespace
}  // namespace kvt::test
