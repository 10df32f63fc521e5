#pragma once
// TDataSetList: the grid that shows a data view. A QTreeView over the grid's own flat
// model: one row per record that passes the view's filter, identified by the record's
// key (never by a pointer kept across rebuilds), sorted by the grid itself, with check
// boxes bound to a field, stripes and state colours, in-place editing, a header menu to
// show and hide columns, and focus changes reported after a short delay.
//
//   auto* grid = new TDataSetList(parent);
//   grid->SetDataView(view);                  // builds columns and rows
//   grid->OnChange = [](TDataSetList&, TMemRecord* rec) { ... };
//   grid->UpdateView(nullptr, false);         // after the dataset changed

#include <QHeaderView>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <memory>
#include <vector>

#include "DataView/UnitDataView.h"

class QMenu;

namespace kvt {

class TDataSetList;
class TDataSetListModel;
class TDataSetListHeader;

using TDataSetListEvent = std::function<void(TDataSetList& Sender, TMemRecord* Rec)>;

class TDataSetList : public QTreeView {
public:
  explicit TDataSetList(QWidget* AOwner = nullptr);
  ~TDataSetList() override;

  // Setting the view rebuilds the rows, and the columns too unless it IsEqual the old one.
  const IMemDataView& DataView() const noexcept;
  void SetDataView(const IMemDataView& View);
  // Rebuilds the rows (and the columns with NewCols) and focuses SelectRecord (or the
  // record focused before). Raises "Cannot update view while updating!" when nested.
  void UpdateView(TMemRecord* SelectRecord, bool NewCols);
  void UpdateViewByKey(const TMemViewKey& SelectID);

  bool Editable() const noexcept;
  void SetEditable(bool Value);
  bool EditOnDblClick() const noexcept { return FEditOnDblClick; }
  void SetEditOnDblClick(bool Value) { FEditOnDblClick = Value; }
  // Ends an open in-place edit the way Enter does: its text, if changed, is stored. False
  // when no editor was open. (A frame about to be left calls it, so typed text is kept.)
  bool CommitEdit();
  void SetMultiSelect(bool Value);
  void SetShowHeader(bool Value) { setHeaderHidden(!Value); }
  const QString& HeaderHint() const noexcept { return FHeaderHint; }
  void SetHeaderHint(const QString& Value) { FHeaderHint = Value; }
  bool UseStateColors() const noexcept { return FUseStateColors; }
  void SetUseStateColors(bool Value);
  void SetSelectedIntoView(bool Value) { FSelectedIntoView = Value; }
  void SetColumnToBack(bool Value) { FColumnToBack = Value; }
  int ChangeDelay() const noexcept { return FChangeDelay; }
  void SetChangeDelay(int Milliseconds) { FChangeDelay = Milliseconds < 0 ? 0 : Milliseconds; }

  int CheckBoxField() const noexcept;
  void SetCheckBoxField(int Field);
  bool CheckBoxInHeader() const noexcept { return FCheckBoxInHeader; }
  void SetCheckBoxInHeader(bool Value);
  TdlCheckState IsChecked(TMemRecord* Rec) const;
  void SetChecked(TMemRecord* Rec, TdlCheckState State);
  // The header box: unchecked when no row is checked, checked when all are, else mixed.
  TdlCheckState HeaderCheckState() const;
  // Checks or unchecks every row as one change (the header box's click).
  void SetAllChecked(bool Checked);

  void ForceOnChange();
  TMemRecord* FocusedLine() const;
  TMemRecord* PreFocusChangeRecord() const;
  int RowCount() const;
  TMemRecord* GetRecordFromRow(int Row) const;
  int GetRowByRecord(const TMemRecord* Rec) const;
  std::vector<TMemRecord*> AllNodes() const;
  std::vector<TMemRecord*> CheckedNodes() const;
  std::vector<TMemRecord*> SelectedNodes() const;
  bool SelectFirst();
  bool SelectLast();
  bool SelectNext();
  bool SelectPrevious();
  // The checked rows as text for a file: caption line, then one line per checked row;
  // texts holding the separator or a double quote are quoted (quotes doubled).
  QString ExportText(QChar Separator) const;

  // Alternating row colours; a line colour other than ClNone draws horizontal lines.
  void SetStripeColors(const std::vector<TColor>& Colors, TColor LineColor = ClNone);
  const std::vector<TColor>& StripeColors() const noexcept { return FStripeColor; }
  TColor LineColor() const noexcept { return FLineColor; }

  // The header column (logical section) that shows view column C, or -1.
  int GetColumnByViewColumn(int C) const;
  int ColumnPosition(const QString& Caption) const;
  std::vector<int> GetVisibleColumnIndexes() const;
  // Sorting by a view column (the header click's effect, without the click).
  void SortByHeaderClick(int Section);
  int SortColumn() const noexcept { return FSortColumn; }
  bool SortDescending() const noexcept { return FSortDescending; }

  // "A" + per column: width (5 digits), position (3 digits), visible ("1"/"0").
  QString HeaderState() const;
  // False (and nothing changed) for a text of the wrong form.
  bool SetHeaderState(const QString& State);
  // The header menu: shows or hides the header column of view column C.
  void ShowViewColumn(int C, bool Visible);
  QMenu* HeaderMenu() const noexcept { return FPopupMenu; }

  TDataSetListEvent OnClick, OnRightClick, OnDblClick, OnChange, OnChecked, OnFocusChanging;

  // Used by the delegate and the header.
  TDataSetListModel& Model() const noexcept { return *FModel; }
  bool IsRebuilding() const noexcept { return FChanging; }
  void ToggleHeaderCheckBox();
  bool CellEditable(const QModelIndex& Index) const;

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void currentChanged(const QModelIndex& Current, const QModelIndex& Previous) override;
  void drawRow(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;

private:
  void BuildColumns();
  void SortRows();
  void ChangeTimerFired();
  void ReportClick(bool Double);
  void FocusRow(int Row);
  bool SelectRow(int Row);
  bool StartTypedEdit(QKeyEvent* Event);
  void RowCheckChanged(int Row);

  QTimer FChangeTimer;
  int FChangeDelay = 200;
  bool FColumnToBack = true;
  bool FChanging = false;
  bool FChangePlanned = false;
  bool FClickPending = false, FDblClickPending = false;
  bool FShownView = false;
  QMenu* FPopupMenu = nullptr;
  bool FEditOnDblClick = false;
  QString FHeaderHint;
  TMemViewKey FPreFocusChangeKey;
  std::vector<TColor> FStripeColor;
  TColor FLineColor = ClNone;
  bool FUseStateColors = true;
  bool FCheckBoxInHeader = false;
  bool FSelectedIntoView = false;
  int FSortColumn = -1;  // view column
  bool FSortDescending = false;
  TDataSetListModel* FModel = nullptr;
  TDataSetListHeader* FHeader = nullptr;
};

}  // namespace kvt
