#pragma once
// The grid's header (check box for all rows, sort clicks, column menu) and its item
// delegate (stripes, state colours, owner drawing, in-place editors). Internal.

#include <QHeaderView>
#include <QPointer>
#include <QStyledItemDelegate>

#include <vector>

#include "DataView/UnitDataView.h"

namespace kvt {

class TDataSetList;

class TDataSetListHeader : public QHeaderView {
public:
  explicit TDataSetListHeader(TDataSetList& Grid);
  // The check box of the first column in widget coordinates (empty when not shown).
  QRect CheckBoxRect() const;

protected:
  void paintSection(QPainter* Painter, const QRect& Rect, int LogicalIndex) const override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  bool event(QEvent* Event) override;

private:
  bool ShowsCheckBox() const;
  TDataSetList& FGrid;
  bool FPressedOnBox = false;
};

class TDataSetListDelegate : public QStyledItemDelegate {
public:
  explicit TDataSetListDelegate(TDataSetList& Grid);

  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  void setEditorData(QWidget* Editor, const QModelIndex& Index) const override;
  void setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const override;
  void updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;

  // The editor opened last, while it is open.
  QWidget* ActiveEditor() const { return FEditor.data(); }

protected:
  bool eventFilter(QObject* Object, QEvent* Event) override;

private:
  TDataSetList& FGrid;
  mutable QPointer<QWidget> FEditor;
  mutable std::vector<TMemEnumerationString> FLookup;  // entries of the open drop-down
  mutable bool FCommitting = false;
};

}  // namespace kvt
