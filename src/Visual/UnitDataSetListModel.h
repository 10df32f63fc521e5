#pragma once
// The grid's own item model: a flat list of rows, each holding the key of its record,
// the reverse lookup key -> row, the rows' check states with running counts, and the
// sort of the rows by a view column. It knows the data view, the check box field and
// whether cells may be edited, and nothing of the widget that shows it: the grid sets
// those and hears of a check box the user changed through OnRowCheckChanged.

#include <QAbstractItemModel>

#include <functional>
#include <unordered_map>
#include <vector>

#include "DataView/UnitDataView.h"

namespace kvt {

struct TMemViewKeyHash {
  std::size_t operator()(const TMemViewKey& k) const noexcept;
};

class TDataSetListModel : public QAbstractItemModel {
public:
  explicit TDataSetListModel(QObject* Parent = nullptr);

  // ---- what the rows show
  const IMemDataView& DataView() const noexcept { return FView; }
  void SetDataView(const IMemDataView& View) { FView = View; }
  // The boolean field the check boxes of column 0 show and write; -1: no check boxes.
  int CheckBoxField() const noexcept { return FCheckBoxField; }
  void SetCheckBoxField(int Field) { FCheckBoxField = Field < 0 ? -1 : Field; }
  // Cells of editable view columns take edits only while this is on.
  bool Editable() const noexcept { return FEditable; }
  void SetEditable(bool Value) { FEditable = Value; }
  bool CellEditable(const QModelIndex& Index) const;

  // A row's check box was changed through setData (a click or a key in a view).
  std::function<void(int Row)> OnRowCheckChanged;

  // ---- Qt model
  QModelIndex index(int Row, int Column, const QModelIndex& Parent = {}) const override;
  QModelIndex parent(const QModelIndex& Child) const override;
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;

  // ---- columns: header section -> view column (the section's tag)
  void SetColumns(std::vector<int> ViewColumns);
  const std::vector<int>& Columns() const noexcept { return FColumns; }
  int ViewColumnOf(int Section) const;

  // ---- rows
  // ExpectedRows sizes the row store once, so a large rebuild does not regrow it step by step.
  void BeginRebuild(std::size_t ExpectedRows);
  void AddRow(TMemViewKey Key, TdlCheckState Check);
  void EndRebuild();
  int RowCount() const noexcept { return static_cast<int>(FRows.size()); }
  const TMemViewKey& RowKey(int Row) const { return FRows[static_cast<std::size_t>(Row)]; }
  TMemRecord* RecordOf(int Row) const;
  int RowOf(const TMemViewKey& Key) const;
  int RowOfRecord(const TMemRecord* Rec) const;

  // ---- check boxes: counts kept with every change, so the header box is O(1)
  TdlCheckState Check(int Row) const { return TdlCheckState(FChecks[static_cast<std::size_t>(Row)]); }
  // Sets one row's box; writes the bound field; false when nothing changed.
  bool SetCheck(int Row, TdlCheckState State);
  // Every row at once; one data-changed signal for the column.
  void SetAllChecks(TdlCheckState State);
  int CheckedCount() const noexcept { return FCheckedCount; }
  int MixedCount() const noexcept { return FMixedCount; }

  // ---- sorting: stable, by a total order, then the always-on-top rule
  void Sort(int ViewColumn, bool Descending);

  // Tells views that every cell may show other text (after a dataset change).
  void RefreshAll();

private:
  void RebuildReverseLookup() const;
  TMemDataView* View() const;

  IMemDataView FView;
  int FCheckBoxField = -1;
  bool FEditable = false;
  std::vector<int> FColumns;
  std::vector<TMemViewKey> FRows;
  std::vector<uint8_t> FChecks;
  // Built on first use after a rebuild or sort: a rebuild that nobody asks a row of
  // (the first fill of a large list) does not pay for it.
  mutable std::unordered_map<TMemViewKey, int, TMemViewKeyHash> FReverseLookup;
  mutable bool FReverseLookupValid = false;
  int FCheckedCount = 0;
  int FMixedCount = 0;
};

}  // namespace kvt
