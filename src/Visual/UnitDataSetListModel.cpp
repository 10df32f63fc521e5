// The grid's model: rows as record keys, the reverse lookup, check counts and sorting.
#include "Visual/UnitDataSetListModel.h"

#include <QBrush>
#include <QColor>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kvt {

// Each alternative of the key variant is hashed on its own, and an empty key hashes to 0. A GUID
// is read as two 8-byte halves, and the second half is multiplied by an odd constant before the
// XOR. This keeps equal halves from simply cancelling to zero, as a plain XOR would.
std::size_t TMemViewKeyHash::operator()(const TMemViewKey& k) const noexcept {
  struct Visitor {
    std::size_t operator()(std::monostate) const noexcept { return 0; }
    std::size_t operator()(int64_t v) const noexcept { return std::hash<int64_t>{}(v); }
    std::size_t operator()(const TAnsiString& v) const noexcept { return std::hash<std::string_view>{}(v.view()); }
    std::size_t operator()(const TUnicodeString& v) const noexcept {
      return std::hash<std::u16string_view>{}(v.view());
    }
    std::size_t operator()(const TGUID& v) const noexcept {
      uint64_t a, b;
      std::memcpy(&a, &v, 8);
      std::memcpy(&b, reinterpret_cast<const char*>(&v) + 8, 8);
      return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
  };
  return std::visit(Visitor{}, k);
}

TDataSetListModel::TDataSetListModel(QObject* Parent) : QAbstractItemModel(Parent) {}

TMemDataView* TDataSetListModel::View() const { return FView.get(); }

// A cell takes edits only if all of these hold: the model switch is on, a view is set, the section
// maps to a view column flagged cfEditable, and the row's key still gives a record.
bool TDataSetListModel::CellEditable(const QModelIndex& Index) const {
  if (!FEditable || !FView || !Index.isValid()) return false;
  const int c = ViewColumnOf(Index.column());
  return c >= 0 && FView->GetColumn(c)->Has(cfEditable) && RecordOf(Index.row()) != nullptr;
}

// ---- Qt model ---------------------------------------------------------------------------

QModelIndex TDataSetListModel::index(int Row, int Column, const QModelIndex& Parent) const {
  // The list is flat, so any valid parent, and any row or column outside the current stores, gets
  // an invalid index.
  if (Parent.isValid() || Row < 0 || Column < 0 || Row >= RowCount() || Column >= columnCount()) return {};
  return createIndex(Row, Column);
}

QModelIndex TDataSetListModel::parent(const QModelIndex&) const { return {}; }

int TDataSetListModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : RowCount(); }

int TDataSetListModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

// Sections outside FColumns give -1, which callers treat as an unmapped section.
int TDataSetListModel::ViewColumnOf(int Section) const {
  return Section >= 0 && Section < static_cast<int>(FColumns.size()) ? FColumns[static_cast<std::size_t>(Section)] : -1;
}

QVariant TDataSetListModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || !View()) return {};
  const int column = ViewColumnOf(Index.column());
  switch (Role) {
    // Display and edit roles share the view's display string, so an editor opens with the text the
    // cell shows.
    case Qt::DisplayRole:
    case Qt::EditRole: {
      TMemRecord* rec = RecordOf(Index.row());
      std::u16string text = View()->GetDisplayString(rec, column);
      return QString::fromStdU16String(text);
    }
    case Qt::ToolTipRole: {
      TMemRecord* rec = RecordOf(Index.row());
      std::u16string hint = View()->GetHintString(rec, column);
      // An empty hint returns an invalid variant, so the view shows no tooltip at all rather than
      // an empty one.
      return hint.empty() ? QVariant() : QVariant(QString::fromStdU16String(hint));
    }
    case Qt::TextAlignmentRole: {
      switch (View()->GetColumn(column)->Alignment()) {
        case taRightJustify: return int(Qt::AlignRight | Qt::AlignVCenter);
        case taCenter: return int(Qt::AlignHCenter | Qt::AlignVCenter);
        default: return int(Qt::AlignLeft | Qt::AlignVCenter);
      }
    }
    case Qt::CheckStateRole: {
      // The check box appears only in column 0 and only while a boolean field is bound. Otherwise
      // an invalid variant tells the view to draw no box.
      if (Index.column() != 0 || FCheckBoxField < 0) return {};
      switch (Check(Index.row())) {
        case dlChecked: return Qt::Checked;
        case dlMixed: return Qt::PartiallyChecked;
        default: return Qt::Unchecked;
      }
    }
    default: return {};
  }
}

bool TDataSetListModel::setData(const QModelIndex& Index, const QVariant& Value, int Role) {
  if (!Index.isValid()) return false;
  if (Role == Qt::CheckStateRole) {
    const auto state = Value.value<Qt::CheckState>();
    // Any value other than Checked or PartiallyChecked, an invalid variant included, becomes
    // dlUnchecked.
    const TdlCheckState s = state == Qt::Checked ? dlChecked : state == Qt::PartiallyChecked ? dlMixed : dlUnchecked;
    // The check role always reports success, but OnRowCheckChanged fires only when SetCheck saw a
    // real change.
    if (SetCheck(Index.row(), s) && OnRowCheckChanged) OnRowCheckChanged(Index.row());
    return true;
  }
  if (Role != Qt::EditRole) return false;
  if (!CellEditable(Index)) return false;
  TMemRecord* rec = RecordOf(Index.row());
  const int column = ViewColumnOf(Index.column());
  // An exception must not cross Qt's event loop (a commit runs inside a key or focus
  // event): text the field refuses (a word out of range) leaves it unchanged.
  try {
    View()->SetEditString(rec, column, Value.toString().toStdU16String());
  } catch (const std::exception&) {
    return false;
  }
  // The whole row is reported changed, not only the edited cell, so every column showing this
  // record repaints.
  emit dataChanged(index(Index.row(), 0), index(Index.row(), columnCount() - 1));
  return true;
}

QVariant TDataSetListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  // Only horizontal display text is given, taken from the mapped view column's DisplayName.
  if (Orientation != Qt::Horizontal || !View() || ViewColumnOf(Section) < 0) return {};
  if (Role == Qt::DisplayRole) return QString::fromStdU16String(View()->GetColumn(ViewColumnOf(Section))->DisplayName());
  return {};
}

Qt::ItemFlags TDataSetListModel::flags(const QModelIndex& Index) const {
  if (!Index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
  // The flags match data(): a row is user-checkable in column 0 exactly when a check box field is
  // bound.
  if (Index.column() == 0 && FCheckBoxField >= 0) f |= Qt::ItemIsUserCheckable;
  if (CellEditable(Index)) f |= Qt::ItemIsEditable;
  return f;
}

// Only between BeginRebuild and EndRebuild, which reset the model around it.
void TDataSetListModel::SetColumns(std::vector<int> ViewColumns) { FColumns = std::move(ViewColumns); }

// ---- rows -----------------------------------------------------------------------------------

void TDataSetListModel::BeginRebuild(std::size_t ExpectedRows) {
  // The reset must begin before the stores are cleared, so views drop their indexes first. Each
  // BeginRebuild needs a matching EndRebuild. The reverse lookup is only marked stale here and is
  // rebuilt lazily by RowOf.
  beginResetModel();
  FRows.clear();
  FChecks.clear();
  FRows.reserve(ExpectedRows);
  FChecks.reserve(ExpectedRows);
  FReverseLookup.clear();
  FReverseLookupValid = false;
  FCheckedCount = FMixedCount = 0;
}

void TDataSetListModel::AddRow(TMemViewKey Key, TdlCheckState Check) {
  FRows.push_back(std::move(Key));
  FChecks.push_back(Check);
  // The counts are kept in step with every row added, so CheckedCount and MixedCount are correct
  // as soon as the rebuild ends.
  FCheckedCount += Check == dlChecked;
  FMixedCount += Check == dlMixed;
}

void TDataSetListModel::EndRebuild() { endResetModel(); }

void TDataSetListModel::RefreshAll() {
  // An empty grid emits nothing. Otherwise a single signal spans every cell.
  if (RowCount() > 0 && columnCount() > 0) emit dataChanged(index(0, 0), index(RowCount() - 1, columnCount() - 1));
}

TMemRecord* TDataSetListModel::RecordOf(int Row) const {
  // Each call resolves the stored key through the view. It returns nullptr for a row out of range
  // or when no view is set.
  if (Row < 0 || Row >= RowCount() || !View()) return nullptr;
  return View()->GetRecordByKey(FRows[static_cast<std::size_t>(Row)]);
}

int TDataSetListModel::RowOf(const TMemViewKey& Key) const {
  // The first lookup after a rebuild or sort pays for building the map. An unknown key gives -1.
  if (!FReverseLookupValid) RebuildReverseLookup();
  auto it = FReverseLookup.find(Key);
  return it == FReverseLookup.end() ? -1 : it->second;
}

int TDataSetListModel::RowOfRecord(const TMemRecord* Rec) const {
  if (!Rec || !View()) return -1;
  return RowOf(View()->KeyOf(Rec));
}

void TDataSetListModel::RebuildReverseLookup() const {
  FReverseLookupValid = true;
  FReverseLookup.clear();
  FReverseLookup.reserve(FRows.size());
  // emplace keeps the first entry for a key, so if a key occurs twice, RowOf returns its earliest
  // row.
  for (std::size_t i = 0; i < FRows.size(); ++i) FReverseLookup.emplace(FRows[i], static_cast<int>(i));
}

// ---- check boxes ---------------------------------------------------------------------------

bool TDataSetListModel::SetCheck(int Row, TdlCheckState State) {
  if (Row < 0 || Row >= RowCount()) return false;
  uint8_t& slot = FChecks[static_cast<std::size_t>(Row)];
  // An unchanged state returns false and emits nothing, which in turn suppresses OnRowCheckChanged
  // in setData.
  if (slot == State) return false;
  // The counts move by the difference. For example, going from checked to unchecked adds 0 - 1 to
  // FCheckedCount and 0 - 0 to FMixedCount.
  FCheckedCount += (State == dlChecked) - (slot == dlChecked);
  FMixedCount += (State == dlMixed) - (slot == dlMixed);
  slot = State;
  // A mixed state is kept only in FChecks, because the bound field is boolean.
  if (TMemRecord* rec = RecordOf(Row); rec && FCheckBoxField >= 0 && State != dlMixed) rec->SetBoolFieldC(FCheckBoxField, State == dlChecked);
  const QModelIndex cell = index(Row, 0);
  emit dataChanged(cell, cell, {Qt::CheckStateRole});
  return true;
}

void TDataSetListModel::SetAllChecks(TdlCheckState State) {
  for (int row = 0; row < RowCount(); ++row) {
    FChecks[static_cast<std::size_t>(row)] = State;
    if (TMemRecord* rec = RecordOf(row); rec && FCheckBoxField >= 0) rec->SetBoolFieldC(FCheckBoxField, State == dlChecked);
  }
  // The counts are set outright instead of being adjusted row by row.
  FCheckedCount = State == dlChecked ? RowCount() : 0;
  FMixedCount = 0;
  if (RowCount() > 0) emit dataChanged(index(0, 0), index(RowCount() - 1, 0), {Qt::CheckStateRole});
}

// ---- sorting ----------------------------------------------------------------------------------

namespace {

// A total order over one field's values: nulls equal to each other and before any
// value, NaN after every number, other values as the dataset compares them.
int CompareFieldTotal(const TMemRecord* a, const TMemRecord* b, int field) {
  // A missing record sorts before any record, and two missing records compare equal.
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  const bool na = a->GetNull(field), nb = b->GetNull(field);
  // If a is null and b is not, this returns -1, putting a first. Two nulls return 0.
  if (na || nb) return nb - na;
  const TMemFieldType type = a->DataSet()->GetFieldType(field);
  if (type == mftDouble || type == mftSingle) {
    const double x = a->GetDoubleFieldC(field), y = b->GetDoubleFieldC(field);
    // If x is NaN and y is 3.0, the result is 1 - 0 = 1, so the NaN sorts after. Two NaNs compare
    // equal.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
    return (x > y) - (x < y);
  }
  return a->Compare(b, field);
}

}  // namespace

void TDataSetListModel::Sort(int ViewColumn, bool Descending) {
  TMemDataView* view = View();
  // Sorting is a no-op with no view, an out-of-range column, or no rows.
  if (!view || ViewColumn < 0 || ViewColumn >= view->GetColumnCount() || FRows.empty()) return;
  const TMemViewColumn& column = *view->GetColumn(ViewColumn);
  const std::size_t n = FRows.size();
  std::vector<TMemRecord*> records(n);
  for (std::size_t i = 0; i < n; ++i) records[i] = RecordOf(static_cast<int>(i));
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);

  // Text is compared either under cfNaturalCompare, or when the column computes its display string
  // and is not flagged cfSortOnValue. The texts are fetched once per row up front instead of once
  // per comparison.
  const bool byText = column.Has(cfNaturalCompare) || (column.OnGetDisplayString && !column.Has(cfSortOnValue));
  std::vector<std::u16string> texts;
  if (byText) {
    texts.resize(n);
    for (std::size_t i = 0; i < n; ++i) texts[i] = view->GetDisplayString(records[i], ViewColumn);
  }
  auto compare = [&](int a, int b) -> int {
    if (column.Has(cfNaturalCompare)) return NaturalCompare(texts[std::size_t(a)], texts[std::size_t(b)]);
    if (byText) return texts[std::size_t(a)].compare(texts[std::size_t(b)]);
    // A column with no field compares all rows as equal, so the stable sort leaves the current
    // order untouched.
    if (column.FieldIndex() < 0) return 0;
    return CompareFieldTotal(records[std::size_t(a)], records[std::size_t(b)], column.FieldIndex());
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const int c = compare(a, b);
    // Flipping on c > 0 for descending keeps ties in their previous order in both directions.
    return Descending ? c > 0 : c < 0;
  });

  // Rows whose value is negative in an always-on-top column are taken in sorted order
  // and each placed first, so the last of them ends up on top (the fixed rows -1, -2,
  // -3 of a count read -1, -2, -3 from the top under an ascending sort).
  for (int c = 0; c < view->GetColumnCount(); ++c) {
    const TMemViewColumn& top = *view->GetColumn(c);
    const int field = top.FieldIndex();
    if (!top.Has(cfAlwaysOnTop) || field < 0) continue;
    // Negative rows are moved to the front in their sorted order, and then that front is reversed.
    // Under a descending sort, -1, -2, -3 arrive in that order and reverse to -3, -2, -1 on top.
    // Each always-on-top column is applied in turn, so a later column regroups the order left by
    // an earlier one.
    auto end = std::stable_partition(order.begin(), order.end(), [&](int r) {
      TMemRecord* rec = records[std::size_t(r)];
      return rec && !rec->GetNull(field) && rec->GetIntFieldC(field) < 0;
    });
    std::reverse(order.begin(), end);
  }

  // The signal must come before persistentIndexList is read, so views save their state against the
  // old rows.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<int> newRowOf(n);
  // order[i] is the old row that now sits at i, so this inverts it. For example, order {2, 0, 1}
  // gives newRowOf {1, 2, 0}.
  for (std::size_t i = 0; i < n; ++i) newRowOf[std::size_t(order[i])] = static_cast<int>(i);
  std::vector<TMemViewKey> rows(n);
  std::vector<uint8_t> checks(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = std::move(FRows[std::size_t(order[i])]);
    checks[i] = FChecks[std::size_t(order[i])];
  }
  FRows = std::move(rows);
  FChecks = std::move(checks);
  // The rows have moved, so the key-to-row map is stale until the next RowOf rebuilds it.
  FReverseLookupValid = false;
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& i : before) after.push_back(index(newRowOf[std::size_t(i.row())], i.column()));
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace kvt
