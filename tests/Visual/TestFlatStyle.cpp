// The painted navigation and command bar: mouse rules, selection, badges, layout and the
// logo, driven with real mouse events on an offscreen bar.
#include <QAccessible>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "Visual/UnitFlatStyle.h"
#include "VisualTestSupport.h"

namespace kvt::test {
namespace {

// Counts the paints a bar really receives.
class TCountingBar : public TModernBar {
public:
  using TModernBar::TModernBar;
  // Read only as a difference between two snapshots, because showing the bar already paints it an
  // unknown number of times.
  int FPaints = 0;

protected:
  // Counts before delegating, so every paint the bar gets is counted, even one where the base
  // class draws nothing.
  void paintEvent(QPaintEvent* Event) override {
    ++FPaints;
    TModernBar::paintEvent(Event);
  }
};

// Owns the bar through a unique_ptr so that ClickMayDestroyTheBar can take ownership away, and so
// that Build can replace the bar for each table case.
class ModernBar : public TVisualTest {
protected:
  // A shown bar of three buttons in the given style; clicks are counted per button.
  void Build(std::string_view Style, int Width, int Height) {
    // Assigning a new bar destroys the one from the previous case, so each loop case starts with
    // three fresh, enabled, visible buttons and no selection.
    FBar = std::make_unique<TCountingBar>();
    // ASSERT_TRUE in this void helper returns only from Build; the failure is still recorded, but
    // the caller goes on with the bar as it is.
    ASSERT_TRUE(FBar->SetStyle(Style));
    FBar->resize(Width, Height);
    // Each callback captures its own index by value, so a click on button n raises only
    // FClicks[n]; callers reset FClicks themselves.
    for (int n = 0; n < 3; ++n)
      FBar->AddButton(QStringLiteral("Item %1").arg(n), PlaceholderIcon(32, Qt::white, n),
                      [this, n](TModernBarItem&) { ++FClicks[std::size_t(n)]; });
    // Flushing after show lets the first paint and any resize settle before tests read positions
    // or paint counts.
    FBar->show();
    FlushEvents();
  }
  // Finds an item's left edge the way the layout does: it starts at FirstItemX and adds the Width
  // of every earlier item. Hidden items are not skipped, so the result is right only while all
  // earlier items are visible. For example, in VardaneTop item 1 starts at 32 + 76 = 108.
  QPoint Centre(int Index) const {
    const TModernBarItem& item = FBar->GetItem(Index);
    int x = FBar->FirstItemX();
    for (int n = 0; n < Index; ++n) x += FBar->GetItem(n).Width(*FBar, 0);
    return item.GetRect(*FBar, x, 0).center();
  }
  // Maps the ActiveItem pointer back to an index by identity; the result is -1 when nothing is
  // selected.
  int ActiveIndex() const {
    for (int n = 0; n < FBar->GetItemCount(); ++n)
      if (&FBar->GetItem(n) == FBar->ActiveItem()) return n;
    return -1;
  }
  std::unique_ptr<TCountingBar> FBar;
  std::array<int, 3> FClicks{};
};

// One row of the mouse table. Each row builds a new bar, and Press and Release pick the points for
// mousePress and mouseRelease.
struct TMouseCase {
  const char* Name;
  const char* Style;
  int Disabled;          // index of a disabled button, -1 none
  int Press, Release;    // button indices; -1 is a point left of the items
  std::array<int, 3> Clicks;
  int Active;            // the selected button afterwards, -1 none
};

// A click runs only when the press and the release fall on the same enabled item. The item pressed
// is cleared after every release, whether or not a click ran.
TEST_F(ModernBar, MouseSequencesClickOnlyWherePressedAndReleased) {
  const TMouseCase cases[] = {
      {"click stays selected in the top bar", "VardaneTop", -1, 1, 1, {0, 1, 0}, 1},
      {"momentary bar selects nothing after the click", "VardaneButtonsLeft", -1, 1, 1, {0, 1, 0}, -1},
      {"momentary bar placed from the right", "VardaneButtons", -1, 2, 2, {0, 0, 1}, -1},
      {"press on one release on another", "VardaneTop", -1, 0, 1, {0, 0, 0}, -1},
      {"press outside release on a button", "VardaneTop", -1, -1, 0, {0, 0, 0}, -1},
      {"disabled button ignores the click", "VardaneTop", 2, 2, 2, {0, 0, 0}, -1},
  };
  for (const TMouseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Reset before Build so that the expected counts cover this case alone.
    FClicks = {};
    Build(c.Style, 600, 88);
    if (c.Disabled >= 0) FBar->GetItem(c.Disabled).SetEnabled(false);
    // Lies 5 pixels left of the first item; in VardaneTop, where FirstItemX is 32, that is x = 27,
    // inside the bar but on no item.
    const QPoint outside(FBar->FirstItemX() - 5, 10);
    const QPoint press = c.Press < 0 ? outside : Centre(c.Press);
    const QPoint release = c.Release < 0 ? outside : Centre(c.Release);
    QTest::mousePress(FBar.get(), Qt::LeftButton, {}, press);
    // The move between press and release lets the bar see the pointer leave the pressed item, as
    // with a real drag.
    QTest::mouseMove(FBar.get(), release);
    QTest::mouseRelease(FBar.get(), Qt::LeftButton, {}, release);
    EXPECT_EQ(FClicks, c.Clicks);
    EXPECT_EQ(ActiveIndex(), c.Active);
    EXPECT_EQ(FBar->DownItem(), nullptr);
  }
}

// Hot means the enabled item under the pointer; it is updated on mouse moves, on enabling changes
// and on Leave.
TEST_F(ModernBar, HotItemFollowsTheMouseAndSkipsDisabledItems) {
  Build("VardaneTop", 600, 88);
  QTest::mouseMove(FBar.get(), Centre(0));
  EXPECT_EQ(FBar->HotItem(), &FBar->GetItem(0));
  FBar->GetItem(1).SetEnabled(false);
  QTest::mouseMove(FBar.get(), Centre(1));
  EXPECT_EQ(FBar->HotItem(), nullptr) << "a disabled item is never hot";
  QTest::mouseMove(FBar.get(), Centre(2));
  EXPECT_EQ(FBar->HotItem(), &FBar->GetItem(2));
  // No mouse move follows, so SetEnabled must clear the hot item by itself.
  FBar->GetItem(2).SetEnabled(false);
  EXPECT_EQ(FBar->HotItem(), nullptr) << "disabling the hot item clears it";
  // Re-enables item 0 and moves onto it, so that a hot item exists when Leave arrives.
  FBar->GetItem(0).SetEnabled(true);
  QTest::mouseMove(FBar.get(), Centre(0));
  // Leave is sent directly because the test pointer never really exits the widget.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(FBar.get(), &leave);
  EXPECT_EQ(FBar->HotItem(), nullptr) << "leaving the bar clears the hot item";
}

// In a momentary style the pressed item is shown selected and painted before its handler runs, and
// the selection is dropped afterwards.
TEST_F(ModernBar, MomentaryFlashIsPaintedBeforeTheClickRuns) {
  Build("VardaneButtonsLeft", 528, 73);
  int paintsBeforeClick = -1;
  TModernBarItem* selectedDuringClick = nullptr;
  // Baseline taken after Build's flush, so only paints caused by the click are counted.
  const int paints = FBar->FPaints;
  FBar->GetItem(0).FOnClick = [&](TModernBarItem&) {
    // Measured inside the handler: at least one paint here means the flash was painted
    // synchronously, not left queued until after the callback.
    paintsBeforeClick = FBar->FPaints - paints;
    selectedDuringClick = FBar->ActiveItem();
  };
  QTest::mouseClick(FBar.get(), Qt::LeftButton, {}, Centre(0));
  EXPECT_GE(paintsBeforeClick, 1);
  EXPECT_EQ(selectedDuringClick, &FBar->GetItem(0));
  // The momentary style leaves nothing selected once the click is over.
  EXPECT_EQ(FBar->ActiveItem(), nullptr);
}

TEST_F(ModernBar, ClickMayDestroyTheBar) {
  Build("VardaneButtonsLeft", 528, 73);
  // QPointer becomes null when its QObject is destroyed, so it can watch the deletion without
  // dangling.
  QPointer<TModernBar> watched(FBar.get());
  // Taken before release() because Centre reads the bar through FBar.
  const QPoint close = Centre(1);
  // Ownership moves to the handler, so the fixture's unique_ptr does not delete the bar a second
  // time.
  TModernBar* raw = FBar.release();
  raw->GetItem(1).FOnClick = [raw](TModernBarItem&) { delete raw; };
  // Passes only if the bar touches nothing of itself after the handler deletes it, and the
  // deletion really happened.
  QTest::mouseClick(raw, Qt::LeftButton, {}, close);
  EXPECT_TRUE(watched.isNull());
}

TEST_F(ModernBar, BadgeRepaintsOnlyWhenItsNumberChanges) {
  Build("VardaneTop", 600, 88);
  auto& button = static_cast<TModernBarButton&>(FBar->GetItem(1));
  const struct {
    int Number;
    int Paints;
  } steps[] = {{3, 1}, {3, 0}, {12, 1}, {0, 1}, {0, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Number);
    const int before = FBar->FPaints;
    button.SetNumberOverlay(step.Number);
    // Flushes so that a queued update is painted before the count is read.
    FlushEvents();
    EXPECT_EQ(FBar->FPaints - before, step.Paints);
  }
}

struct TLayoutCase {
  const char* Style;
  int Width, Height;
  int Hidden;       // a hidden button, -1 none
  int FirstX, ItemWidth;
};

// Items sit side by side from FirstItemX. In VardaneButtons they are packed to the right with 45
// pixels spare: 528 - 45 - 3 × 69 = 276, or 345 with one button hidden.
TEST_F(ModernBar, ItemsAreLaidOutFromTheMarginWithoutGaps) {
  const TLayoutCase cases[] = {
      {"VardaneTop", 600, 88, -1, 32, 76},            // below the items lies the 8-pixel strip
      {"VardaneButtonsLeft", 528, 73, -1, 0, 69},
      {"VardaneButtons", 528, 73, -1, 528 - 45 - 3 * 69, 69},
      {"VardaneButtons", 528, 73, 1, 528 - 45 - 2 * 69, 69},
  };
  for (const TLayoutCase& c : cases) {
    SCOPED_TRACE(c.Style);
    Build(c.Style, c.Width, c.Height);
    if (c.Hidden >= 0) FBar->GetItem(c.Hidden).SetVisible(false);
    FBar->resize(c.Width, c.Height);
    EXPECT_EQ(FBar->FirstItemX(), c.FirstX);
    EXPECT_EQ(FBar->GetItem(0).Width(*FBar, 0), c.ItemWidth);
    // LastLeft is recorded while painting, so it is checked only after this screenshot has painted
    // the bar.
    Screenshot(*FBar);  // paints, which records where each item went
    int x = c.FirstX;
    for (int n = 0; n < 3; ++n) {
      if (n == c.Hidden) continue;
      EXPECT_EQ(FBar->GetItem(n).LastLeft(), x) << n;
      // Both the first and the last pixel column of each item hit that item; x + ItemWidth already
      // belongs to the next one.
      EXPECT_EQ(FBar->ItemAt(QPoint(x, 1)), &FBar->GetItem(n));
      EXPECT_EQ(FBar->ItemAt(QPoint(x + c.ItemWidth - 1, 1)), &FBar->GetItem(n));
      x += c.ItemWidth;
    }
    // Just past the last visible item no item is hit.
    EXPECT_EQ(FBar->ItemAt(QPoint(x, 1)), nullptr);
    // In VardaneTop this is y = 88 − 8 = 80, inside the strip under the items, where hit-testing
    // finds nothing.
    EXPECT_EQ(FBar->ItemAt(QPoint(c.FirstX, c.Height - FBar->Look().FFocusBarHeight)), nullptr)
        << "the focus strip belongs to no item";
  }
}

// With an anchor set, AutoSize resizes the bar to fit its visible items and keeps the anchored
// edge where it was.
TEST_F(ModernBar, AutoSizeKeepsTheAnchoredEdge) {
  Build("VardaneButtons", 528, 73);
  QWidget panel;
  FBar->setParent(&panel);
  // Puts the bar's right edge at x = 1000 in the panel.
  FBar->setGeometry(1000 - 528, 0, 528, 73);
  // With this setting the right edge stays put: two items give a width of 45 + 2 × 69 = 183, so x
  // becomes 817.
  FBar->SetAnchors(false, true);
  FBar->GetItem(0).SetVisible(false);  // runs AutoSize
  EXPECT_EQ(FBar->geometry(), QRect(1000 - 45 - 2 * 69, 0, 45 + 2 * 69, 73));
  // Now the left edge at 817 is kept and the width grows to 3 × 69 = 207.
  FBar->SetAnchors(true, false);
  FBar->GetItem(0).SetVisible(true);
  EXPECT_EQ(FBar->geometry(), QRect(1000 - 45 - 2 * 69, 0, 3 * 69, 73));
  // Detached before the panel goes out of scope, because the panel would otherwise delete a child
  // that FBar still owns.
  FBar->setParent(nullptr);

  // A bar in a layout, like the main window's top bar, keeps the layout's width.
  QWidget window;
  // The layout is owned by the window.
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FBar.get());
  window.resize(900, 73);
  window.show();
  FlushEvents();
  FBar->GetItem(0).SetVisible(false);
  FlushEvents();
  // A bar managed by a layout keeps the layout's width; AutoSize does not shrink it.
  EXPECT_EQ(FBar->width(), 900);
  // Removed and reparented before the window is destroyed, so that only FBar deletes the bar.
  layout->removeWidget(FBar.get());
  FBar->setParent(nullptr);
}

TEST_F(ModernBar, LogoGoesWhereThereIsRoom) {
  const QColor marker(255, 0, 255);
  // A solid colour not used by the styles, so the logo can be found by scanning one row for it.
  QImage logo(40, 20, QImage::Format_ARGB32);
  logo.fill(marker);
  // In VardaneTop the items end at 32 + 3 × 76 = 260. At width 332, the gap of 72 minus the
  // 40-pixel logo leaves 32, which is not more than 32, so no logo is drawn. VardaneButtons works
  // the same way at 45 + 207 + 32 + 40 = 324.
  const struct {
    const char* Style;
    int Width, XPos;
    int ExpectedX;  // -1: not drawn
  } cases[] = {
      {"VardaneTop", 600, -1, 600 - 40},                  // right-aligned after the items
      {"VardaneTop", 32 + 3 * 76 + 32 + 40, -1, -1},      // no room: the gap must exceed 32
      {"VardaneTop", 600, 250, 250},                      // a fixed position wins
      {"VardaneButtons", 528, -1, 0},                     // before items packed to the right
      {"VardaneButtons", 45 + 3 * 69 + 32 + 40, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Style << " " << c.Width << " " << c.XPos);
    // Index 7 is the letter after "Vardane": 'T' gives VardaneTop its height of 88, and every
    // other style gets 73.
    Build(c.Style, c.Width, c.Style[7] == 'T' ? 88 : 73);
    FBar->SetLogo(logo);
    FBar->SetLogoXPos(c.XPos);
    const QImage shot = Screenshot(*FBar);
    int found = -1;
    // Scans the middle row of the item area, which the centred 20-pixel logo always covers.
    const int y = FBar->ItemAreaHeight() / 2;
    // Stops at the first marker pixel, so found is the logo's left edge.
    for (int x = 0; x < shot.width() && found < 0; ++x)
      if (shot.pixelColor(x, y) == marker) found = x;
    EXPECT_EQ(found, c.ExpectedX);
    if (found >= 0) {
      // The logo's top row, at (ItemAreaHeight − 20) / 2, must also be marker-coloured, which
      // shows the logo is centred vertically.
      EXPECT_EQ(shot.pixelColor(found, (FBar->ItemAreaHeight() - 20) / 2), marker) << "centred";
    }
  }
}

TEST_F(ModernBar, StylesAndContractViolations) {
  Build("VardaneTop", 600, 88);
  EXPECT_FALSE(FBar->SetStyle("NoSuchStyle"));
  // Still VardaneTop's colour after the rejected name.
  EXPECT_EQ(FBar->Look().FBackColor, QColor(0, 88, 122)) << "an unknown style changes nothing";
  EXPECT_EQ(FBar->Look().FFont.pixelSize(), 13) << "cell height 14";

  // A selection made before the switch, which the momentary style must clear.
  FBar->SetActiveItem(&FBar->GetItem(2));
  EXPECT_TRUE(FBar->SetStyle("VardaneButtons"));
  EXPECT_EQ(FBar->ActiveItem(), nullptr) << "a momentary style clears the selection";
  EXPECT_EQ(FBar->Look().FNumberBackColor, QColor(229, 35, 34));
  EXPECT_EQ(FBar->Look().FFont.pixelSize(), 11) << "cell height 12";

  // Each item belongs to the bar it was made for.
  TModernBar other;
  auto& foreign = other.AddButton(QStringLiteral("x"), QImage());
  // Selecting an item that belongs to another bar throws.
  EXPECT_THROW(FBar->SetActiveItem(&foreign), EModernBarAssertion);
  EXPECT_THROW(FBar->AddItem(nullptr), EModernBarAssertion);
  // A button built for the other bar is refused too, as is a null item.
  EXPECT_THROW(FBar->AddItem(std::make_unique<TModernBarButton>(other, QString(), QImage())), EModernBarAssertion);
  // With three items both -1 and 3 are out of range; the error type here differs from the
  // assertion type thrown above.
  for (int index : {-1, 3}) {
    try {
      FBar->GetItem(index);
      ADD_FAILURE() << index;
    } catch (const EModernBarError& E) {
      EXPECT_STREQ(E.what(), "Item Index out of range");
    }
  }
}

// The keyboard reaches every enabled item in reading order: Tab from the widget before the
// bar stops at each, then goes on to the widget after it; Shift+Tab comes back the same way;
// the arrows move among the items and Space presses the one with the focus.
TEST_F(ModernBar, TabStopsAtEveryEnabledItemAndSpacePressesIt) {
  // A real active window is needed so that Tab and focus changes behave as for a user.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* before = new QLineEdit(&window);
  // Owned by the window, which deletes it.
  auto* bar = new TModernBar(&window);
  bar->SetStyle("VardaneButtonsLeft");
  // Fixed height so the layout gives the bar its style's 73 pixels.
  bar->setFixedHeight(73);
  auto* after = new QLineEdit(&window);
  layout->addWidget(before);
  layout->addWidget(bar);
  layout->addWidget(after);
  std::array<int, 3> clicks{};
  for (int n = 0; n < 3; ++n)
    bar->AddButton(QStringLiteral("Item %1").arg(n), PlaceholderIcon(32, Qt::gray, n), [&clicks, n](TModernBarItem&) {
      ++clicks[std::size_t(n)];
    });
  bar->GetItem(1).SetEnabled(false);
  window.show();
  window.activateWindow();
  // Key events move focus only in an active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  before->setFocus(Qt::OtherFocusReason);

  // Where the focus is after each key: a widget, or the bar and its item.
  const auto where = [&]() -> std::pair<QWidget*, TModernBarItem*> {
    // Reports the focus item only while the bar holds the focus, so a stale FocusItem is never
    // compared.
    QWidget* focus = QApplication::focusWidget();
    return {focus, focus == bar ? bar->FocusItem() : nullptr};
  };
  const auto press = [&](Qt::Key Key, Qt::KeyboardModifiers Modifiers = {}) {
    // Each key goes to whatever widget has the focus at that moment, so the sequence follows the
    // focus as it moves.
    QTest::keyClick(QApplication::focusWidget(), Key, Modifiers);
  };
  press(Qt::Key_Tab);
  EXPECT_EQ(where(), std::make_pair(static_cast<QWidget*>(bar), &bar->GetItem(0)));
  press(Qt::Key_Tab);
  EXPECT_EQ(where(), std::make_pair(static_cast<QWidget*>(bar), &bar->GetItem(2))) << "the disabled item is passed over";
  press(Qt::Key_Tab);
  EXPECT_EQ(where().first, after);
  // Backtab from the line edit after the bar lands on the last enabled item, 2.
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(where(), std::make_pair(static_cast<QWidget*>(bar), &bar->GetItem(2)));
  // Left from item 2 skips disabled item 1 and reaches item 0.
  press(Qt::Key_Left);
  EXPECT_EQ(bar->FocusItem(), &bar->GetItem(0));
  // Space presses item 0, Right moves to item 2 and Return presses it, which gives {1, 0, 1}.
  press(Qt::Key_Space);
  press(Qt::Key_Right);
  press(Qt::Key_Return);
  EXPECT_EQ(clicks, (std::array<int, 3>{1, 0, 1}));

  // A bar with nothing to press is no tab stop; the focus it had moves on.
  bar->GetItem(0).SetEnabled(false);
  // Once no item is enabled the bar drops its focus policy and gives up the focus it held.
  bar->GetItem(2).SetEnabled(false);
  EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
  EXPECT_NE(QApplication::focusWidget(), bar);
  before->setFocus(Qt::OtherFocusReason);
  press(Qt::Key_Tab);
  EXPECT_EQ(where().first, after);
}

// Screen readers see a tool bar whose visible items are buttons: their captions on one
// line (the badge's number after it), checked where the bar keeps its selection, and a
// press action that does what a click does. Hidden items are not listed.
TEST_F(ModernBar, AccessibilityListsTheItemsAsButtons) {
  Build("VardaneTop", 600, 88);
  auto& first = static_cast<TModernBarButton&>(FBar->GetItem(0));
  // The line break in the caption becomes a space in the accessible name, with the badge appended
  // as " (4)".
  first.SetCaption(QStringLiteral("Count\nData"));
  first.SetNumberOverlay(4);
  // The hidden item is not listed, so the bar has two children and child 1 is item 2.
  FBar->GetItem(1).SetVisible(false);
  FBar->GetItem(2).SetEnabled(false);
  FBar->SetActiveItem(&first);

  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(FBar.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->role(), QAccessible::ToolBar);
  ASSERT_EQ(bar->childCount(), 2);
  QAccessibleInterface* item = bar->child(0);
  QAccessibleInterface* disabled = bar->child(1);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(disabled, nullptr);
  EXPECT_EQ(item->text(QAccessible::Name), QStringLiteral("Count Data (4)"));
  EXPECT_EQ(disabled->text(QAccessible::Name), QStringLiteral("Item 2"));
  EXPECT_EQ(item->role(), QAccessible::Button);
  EXPECT_EQ(item->parent(), bar);
  EXPECT_EQ(bar->indexOfChild(disabled), 1);
  EXPECT_TRUE(item->state().checkable);
  EXPECT_TRUE(item->state().checked);
  EXPECT_FALSE(disabled->state().checked);
  EXPECT_TRUE(disabled->state().disabled);
  // Hit-testing at the centre of the item's reported rectangle must return that same item.
  EXPECT_EQ(bar->childAt(item->rect().center().x(), item->rect().center().y()), item);

  QAccessibleActionInterface* action = item->actionInterface();
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
  // A disabled item offers no actions.
  EXPECT_TRUE(disabled->actionInterface()->actionNames().isEmpty());
  // Pressing the disabled item must not click it; FClicks below shows only item 0's press.
  disabled->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  action->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(FClicks, (std::array<int, 3>{1, 0, 0}));

  // The checked state is read again after the change, not cached.
  FBar->SetActiveItem(nullptr);
  EXPECT_FALSE(item->state().checked);
}

}  // namespace
}  // namespace kvt::test
