/*
 * Exposes the painted bar to Qt accessibility as a tool bar whose children are its visible items,
 * numbered in bar order. Qt obtains the bar's interface from the factory, and child() then creates
 * one item interface per item on first request, registers it with Qt and caches its id until the
 * bar's interface is destroyed. Item interfaces reach the bar through a guarded pointer, so they
 * report invalid once the bar is gone or the item is hidden or removed. The Notify functions turn
 * an item into its visible index and post events only while an assistive tool listens.
 */
#include "Visual/UnitFlatStyleAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <map>
#include <mutex>

#include "Visual/UnitFlatStyle.h"

namespace kvt {

namespace {

// The visible items in bar order: what the reader lists.
int VisibleIndex(const TModernBar& Bar, const TModernBarItem& Item) {
  int index = 0;
  for (int n = 0; n < Bar.GetItemCount(); ++n) {
    const TModernBarItem& item = Bar.GetItem(n);
    if (!item.Visible()) continue;
    if (&item == &Item) return index;
    ++index;
  }
  return -1;
}

TModernBarItem* VisibleItem(const TModernBar& Bar, int Index) {
  for (int n = 0; n < Bar.GetItemCount(); ++n) {
    TModernBarItem& item = Bar.GetItem(n);
    // Index counts down only on visible items. For visible A, hidden B, visible C and Index 1: A
    // leaves Index at 0, B is skipped without a decrement, and C returns.
    if (item.Visible() && Index-- == 0) return &item;
  }
  return nullptr;
}

int VisibleCount(const TModernBar& Bar) {
  int count = 0;
  for (int n = 0; n < Bar.GetItemCount(); ++n) count += Bar.GetItem(n).Visible() ? 1 : 0;
  return count;
}

// One item. It holds no widget of its own; it lives as long as the bar's interface.
class TBarItemAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
  TBarItemAccessible(TModernBar& Bar, TModernBarItem& Item) : FBar(&Bar), FItem(&Item) {}

  // The guarded pointer is tested first, and FItem is dereferenced only after IndexOf finds it
  // among the bar's items, because the item may already be destroyed.
  bool isValid() const override { return FBar && FBar->IndexOf(FItem) >= 0 && FItem->Visible(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return FBar ? FBar->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(FBar.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QVector<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
    return {};
  }

  QString text(QAccessible::Text Kind) const override {
    if (!isValid() || Kind != QAccessible::Name) return {};
    return FItem->AccessibleName();
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    if (!isValid()) return {};
    const QRect local = FBar->ItemRect(*FItem);
    return QRect(FBar->mapToGlobal(local.topLeft()), local.size());
  }

  QAccessible::Role role() const override { return QAccessible::Button; }

  QAccessible::State state() const override {
    QAccessible::State state;
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    // A bar that keeps its selection (the main window's) shows which frame is on screen.
    state.checkable = !(FBar->Flags() & TModernBar::FlagMomentary);
    state.checked = FBar->ActiveItem() == FItem;
    state.disabled = !FItem->Enabled();
    // The bar's focus policy is NoFocus while no item can take the focus, so no item then reports
    // itself focusable.
    state.focusable = FBar->focusPolicy() != Qt::NoFocus && FItem->Enabled();
    state.focused = FBar->hasFocus() && FBar->FocusItem() == FItem;
    state.invisible = !FBar->isVisible();
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType Kind) override {
    return Kind == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override {
    return isValid() && FItem->Enabled() ? QStringList{pressAction()} : QStringList{};
  }
  void doAction(const QString& Name) override {
    // Validity is checked again because the reader may act on a stale interface; Press itself
    // ignores hidden or disabled items.
    if (Name == pressAction() && isValid()) FBar->Press(*FItem);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
  QPointer<TModernBar> FBar;
  TModernBarItem* FItem;
};

class TBarAccessible final : public QAccessibleWidget {
public:
  explicit TBarAccessible(TModernBar& Bar) : QAccessibleWidget(&Bar, QAccessible::ToolBar) {}
  ~TBarAccessible() override {
    // The map's keys may point at items that no longer exist; only the ids are used here.
    for (const auto& [item, id] : FItems) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return VisibleCount(Bar()); }

  QAccessibleInterface* child(int Index) const override {
    TModernBarItem* item = VisibleItem(Bar(), Index);
    if (!item) return nullptr;
    // Caching by item pointer lets repeated calls for the same item return the same registered
    // interface.
    auto found = FItems.find(item);
    if (found == FItems.end()) {
      const QAccessible::Id id = QAccessible::registerAccessibleInterface(new TBarItemAccessible(Bar(), *item));
      found = FItems.emplace(item, id).first;
    }
    return QAccessible::accessibleInterface(found->second);
  }

  int indexOfChild(const QAccessibleInterface* Child) const override {
    for (const auto& [item, id] : FItems)
      if (QAccessible::accessibleInterface(id) == Child) return VisibleIndex(Bar(), *item);
    return -1;
  }

  QAccessibleInterface* childAt(int X, int Y) const override {
    // Qt passes screen coordinates. ItemAt skips disabled items, so a point over a disabled item
    // yields no child.
    const TModernBarItem* item = Bar().ItemAt(Bar().mapFromGlobal(QPoint(X, Y)));
    return item ? child(VisibleIndex(Bar(), *item)) : nullptr;
  }

  QAccessibleInterface* focusChild() const override {
    const TModernBarItem* item = Bar().FocusItem();
    // While the bar lacks keyboard focus, no child is reported even though a focus item is set.
    return Bar().hasFocus() && item ? child(VisibleIndex(Bar(), *item)) : nullptr;
  }

private:
  TModernBar& Bar() const { return *static_cast<TModernBar*>(widget()); }
  mutable std::map<const TModernBarItem*, QAccessible::Id> FItems;
};

// The bar has no meta-object of its own, so the factory is asked with the name of a base
// class; it answers for the bar alone.
QAccessibleInterface* ModernBarFactory(const QString&, QObject* Object) {
  // Since the bar is looked up under a base class name, other widgets of that class reach this
  // factory too; they get null, and Qt falls back to its default interface.
  if (auto* bar = dynamic_cast<TModernBar*>(Object)) return new TBarAccessible(*bar);
  return nullptr;
}

void Notify(TModernBar& Bar, const TModernBarItem& Item, QAccessibleEvent&& Event) {
  const int index = VisibleIndex(Bar, Item);
  // A hidden item has no child index, so no event is posted for it.
  if (index < 0) return;
  Event.setChild(index);
  QAccessible::updateAccessibility(&Event);
}

}  // namespace

void InstallModernBarAccessibility() {
  static std::once_flag once;
  // call_once keeps the factory from being installed more than once if several bars are
  // constructed.
  std::call_once(once, [] { QAccessible::installFactory(&ModernBarFactory); });
}

void NotifyModernBarFocus(TModernBar& Bar, const TModernBarItem& Item) {
  if (QAccessible::isActive()) Notify(Bar, Item, QAccessibleEvent(&Bar, QAccessible::Focus));
}

void NotifyModernBarState(TModernBar& Bar, const TModernBarItem& Item) {
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  // These bits only mark which states may have changed; the reader then asks state() for the
  // current values.
  changed.checked = true;
  changed.disabled = true;
  Notify(Bar, Item, QAccessibleStateChangeEvent(&Bar, changed));
}

void NotifyModernBarName(TModernBar& Bar, const TModernBarItem& Item) {
  if (QAccessible::isActive()) Notify(Bar, Item, QAccessibleEvent(&Bar, QAccessible::NameChanged));
}

}  // namespace kvt
