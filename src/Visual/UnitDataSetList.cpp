// The grid: rebuilding rows from the view, focus and change reports, selection moves,
// check boxes and sorting by header clicks. Painting, editing and the header live in
// UnitDataSetListEdit.cpp.
#include "Visual/UnitDataSetList.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>

#include "Visual/UnitDataSetListInternal.h"
#include "Visual/UnitDataSetListModel.h"

namespace kvt {

namespace {

// Clears the rebuild mark and resumes painting however the rebuild ends, so a filter
// or display event that raises does not leave the grid refusing every later update.
class TRebuildGuard {
public:
  // Sets the rebuild mark before turning painting off. currentChanged and ToggleHeaderCheckBox
  // read this mark through FChanging and ignore their events while it is set.
  TRebuildGuard(TDataSetList& Grid, bool& Changing) : FGrid(Grid), FChanging(Changing) {
    FChanging = true;
    FGrid.setUpdatesEnabled(false);
  }
  // Runs on a normal exit and during stack unwinding alike, so painting comes back and the mark
  // clears even when EnumerateIDs or the key type check throws.
  ~TRebuildGuard() {
    FGrid.setUpdatesEnabled(true);
    FChanging = false;
  }
  // Copying is deleted because a copy would turn updates on and clear the mark a second time when
  // it is destroyed.
  TRebuildGuard(const TRebuildGuard&) = delete;
  TRebuildGuard& operator=(const TRebuildGuard&) = delete;

private:
  // Both members are references, so the guard writes straight into the grid's FChanging rather
  // than a copy.
  TDataSetList& FGrid;
  bool& FChanging;
};

}  // namespace

TDataSetList::TDataSetList(QWidget* AOwner) : QTreeView(AOwner) {
  FModel = new TDataSetListModel(this);
  // Wired before the model is installed, so every check change the model makes reaches
  // RowCheckChanged, which repaints the header box and raises OnChecked.
  FModel->OnRowCheckChanged = [this](int Row) { RowCheckChanged(Row); };
  // The custom header draws the header check box, opens the column menu on a right click and sorts
  // when a section is clicked.
  FHeader = new TDataSetListHeader(*this);
  setHeader(FHeader);
  setModel(FModel);
  setItemDelegate(new TDataSetListDelegate(*this));
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  // Qt's own sorting stays off: SortRows sorts through the model's Sort and sets the header
  // indicator by hand.
  setSortingEnabled(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Automatic scrolling is off; UpdateView, SortByHeaderClick and keyPressEvent call scrollTo
  // themselves where the focused row must stay visible.
  setAutoScroll(false);
  FHeader->setSectionsMovable(true);
  FHeader->setStretchLastSection(false);
  FHeader->setSortIndicatorShown(true);
  // Section -1 shows no indicator until a sort column is chosen.
  FHeader->setSortIndicator(-1, Qt::AscendingOrder);
  FPopupMenu = new QMenu(this);
  // Single shot and restarted on each focus change, so of several changes within FChangeDelay only
  // the last one reaches ChangeTimerFired.
  FChangeTimer.setSingleShot(true);
  QObject::connect(&FChangeTimer, &QTimer::timeout, this, [this] { ChangeTimerFired(); });
}

TDataSetList::~TDataSetList() { FChangeTimer.stop(); }

// ---- view and rebuild ---------------------------------------------------------------------

const IMemDataView& TDataSetList::DataView() const noexcept { return FModel->DataView(); }
bool TDataSetList::Editable() const noexcept { return FModel->Editable(); }
int TDataSetList::CheckBoxField() const noexcept { return FModel->CheckBoxField(); }

void TDataSetList::SetDataView(const IMemDataView& View) {
  const IMemDataView& current = FModel->DataView();
  // Read before SetDataView replaces the view. The columns are kept only when both the old and the
  // new view exist and IsEqual holds; otherwise UpdateView rebuilds them.
  const bool sameColumns = current && View && current->IsEqual(View.get());
  FModel->SetDataView(View);
  UpdateView(nullptr, !sameColumns);
}

void TDataSetList::UpdateViewByKey(const TMemViewKey& SelectID) {
  // With no view SelectRecord is null, and UpdateView then falls back to the record that was
  // focused before.
  UpdateView(DataView() ? DataView()->GetRecordByKey(SelectID) : nullptr, false);
}

void TDataSetList::UpdateView(TMemRecord* SelectRecord, bool NewCols) {
  // Thrown before the guard is made, so the outer rebuild's mark stays as the outer call set it.
  if (FChanging) throw EDatasetException("Cannot update view while updating!");
  // A waiting delayed focus report is cancelled here; whether a report is due is decided again
  // after the rows are rebuilt.
  FChangeTimer.stop();
  FChangePlanned = true;
  {
    TRebuildGuard guard(*this, FChanging);
    const QModelIndex current = currentIndex();
    const bool hadFocus = current.isValid();
    // The focused record and its key are read before the model is cleared; the key lets the code
    // tell afterwards whether focus landed on a different record.
    TMemRecord* focused = hadFocus ? FModel->RecordOf(current.row()) : nullptr;
    const TMemViewKey focusedKey = hadFocus ? FModel->RowKey(current.row()) : TMemViewKey();
    // The old focus carries over only when a view was shown before; on the first view there is no
    // earlier focus worth keeping.
    if (!SelectRecord && FShownView) SelectRecord = focused;
    // Restored after the rebuild: the vertical position only when the row count is unchanged, the
    // horizontal one only when the columns were kept.
    const int scrollY = verticalScrollBar()->value(), scrollX = horizontalScrollBar()->value();
    const int oldRowCount = FModel->RowCount();

    // A model without columns always builds them, so the first rebuild after construction gets
    // columns even when NewCols is false.
    NewCols = NewCols || FModel->columnCount() == 0;
    const IMemDataSet* source = DataView() ? &DataView()->GetDataSet() : nullptr;
    // The dataset's record count is a size hint for the rows, 0 when there is no view or no
    // dataset; the view's filter may let fewer records through.
    FModel->BeginRebuild(source && *source ? static_cast<std::size_t>((*source)->GetRecordCount()) : 0);
    if (NewCols) BuildColumns();
    // Without a view or without columns no record is enumerated and the model ends up with no
    // rows.
    if (DataView() && FModel->columnCount() > 0) {
      TMemDataView& view = *DataView();
      // The key type is checked per rebuild; a real, currency or boolean key throws, and the guard
      // still restores painting and the mark.
      const TMemFieldType keyType = view.GetIndexType();
      if (keyType == mftSingle || keyType == mftDouble || keyType == mftCurrency || keyType == mftBoolean)
        throw std::logic_error("Rows cannot be keyed on a real, currency or boolean field (UnitDataSetList)");
      const int checkField = CheckBoxField();
      // Each record the view passes becomes one row stored by its key, in the view's order; the
      // callback's bool argument is not used.
      view.EnumerateIDs([&](TMemRecord* rec, bool&) {
        TdlCheckState check = dlUnchecked;
        if (checkField >= 0)
          check = rec->GetNull(checkField) ? dlMixed : rec->GetBoolFieldC(checkField) ? dlChecked : dlUnchecked;
        FModel->AddRow(view.KeyOf(rec), check);
      });
    }
    FModel->EndRebuild();
    // Remembered for the next call, where it decides whether the old focus may carry over.
    FShownView = DataView().get() != nullptr;

    // Only when columns were rebuilt is the default sort taken from the first column that is not
    // hidden and has cfDefaultSorted; with none FSortColumn stays -1. A row-only rebuild keeps the
    // sort the user chose.
    if (NewCols && DataView()) {
      FSortColumn = -1;
      for (int c = 0; c < DataView()->GetColumnCount(); ++c) {
        const TMemViewColumn& col = *DataView()->GetColumn(c);
        if (col.Has(cfHidden) || !col.Has(cfDefaultSorted)) continue;
        FSortColumn = c;
        FSortDescending = col.Has(cfDefaultDescending);
        break;
      }
    }
    // Needed after every rebuild, since AddRow appends rows in the view's order and the model must
    // be put into the grid's sort again.
    SortRows();

    // RowOfRecord gives -1 for a null record or one that did not pass into the rows.
    const int selectRow = FModel->RowOfRecord(SelectRecord);
    if (selectRow >= 0) {
      FocusRow(selectRow);
      // A report is due when nothing was focused before or the key differs. Example: row 5 held
      // key K, and after the rebuild the same record sits at row 2; the keys match, so OnChange is
      // not raised.
      FChangePlanned = !hadFocus || DataView()->KeyOf(SelectRecord) != focusedKey;
    } else {
      // No record to focus: a report is due only if something had focus, since that focus is now
      // gone.
      FChangePlanned = hadFocus;
    }
    // With FSelectedIntoView the focused row is scrolled into view instead of restoring the old
    // vertical position.
    if (FSelectedIntoView && currentIndex().isValid()) {
      scrollTo(currentIndex());
    } else if (FModel->RowCount() == oldRowCount) {
      verticalScrollBar()->setValue(scrollY);
    }
    if (!NewCols) horizontalScrollBar()->setValue(scrollX);
    // Check counts may have changed, so the header box is repainted.
    if (FCheckBoxInHeader) FHeader->viewport()->update();
  }
  // Clicks queued while the timer ran referred to the old rows and are dropped. The report below
  // runs after the guard has ended, so its handlers may call UpdateView again without hitting the
  // nesting check.
  FClickPending = FDblClickPending = false;
  if (FChangePlanned) {
    FChangePlanned = false;
    ChangeTimerFired();
  }
}

// Only columns without cfHidden become header sections. cfInvisible ones become hidden sections
// that the menu can show; the menu is cleared and refilled so its actions match the new sections.
void TDataSetList::BuildColumns() {
  std::vector<int> columns;
  FPopupMenu->clear();
  if (DataView()) {
    for (int c = 0; c < DataView()->GetColumnCount(); ++c)
      if (!DataView()->GetColumn(c)->Has(cfHidden)) columns.push_back(c);
  }
  FModel->SetColumns(columns);
  // Every section is reset to Interactive first, so a stretch from an earlier column set does not
  // remain on a section that no longer asks for it.
  FHeader->setSectionResizeMode(QHeaderView::Interactive);
  for (int section = 0; section < static_cast<int>(columns.size()); ++section) {
    const int c = columns[static_cast<std::size_t>(section)];
    const TMemViewColumn& col = *DataView()->GetColumn(c);
    FHeader->resizeSection(section, col.ColumnWidth());
    FHeader->setSectionHidden(section, col.Has(cfInvisible));
    if (col.Has(cfAutoSize)) FHeader->setSectionResizeMode(section, QHeaderView::Stretch);
    QAction* action = FPopupMenu->addAction(QString::fromStdU16String(col.DisplayName()));
    action->setCheckable(true);
    action->setChecked(!col.Has(cfInvisible));
    // The action holds the view column, not the section; ShowViewColumn and SetHeaderState map it
    // back through GetColumnByViewColumn.
    action->setData(c);
    QObject::connect(action, &QAction::toggled, this, [this, c](bool on) { ShowViewColumn(c, on); });
  }
}

void TDataSetList::SortRows() {
  if (FSortColumn < 0) {
    FHeader->setSortIndicator(-1, Qt::AscendingOrder);
    return;
  }
  FModel->Sort(FSortColumn, FSortDescending);
  // FSortColumn is a view column, while the indicator needs its section; a column without a
  // section gives -1 and no indicator is shown.
  FHeader->setSortIndicator(GetColumnByViewColumn(FSortColumn), FSortDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void TDataSetList::SortByHeaderClick(int Section) {
  // Section is a logical header index; ViewColumnOf gives -1 when it shows no view column, and
  // then nothing happens.
  const int c = FModel->ViewColumnOf(Section);
  if (c < 0 || DataView()->GetColumn(c)->Has(cfUnsortable)) return;
  // Clicking the sorted column flips the direction; another column starts in its default
  // direction. Example: "Name" ascending flips to descending, then a "Date" column with
  // cfDefaultDescending starts descending.
  if (c == FSortColumn) {
    FSortDescending = !FSortDescending;
  } else {
    FSortColumn = c;
    FSortDescending = DataView()->GetColumn(c)->Has(cfDefaultDescending);
  }
  SortRows();
  if (currentIndex().isValid()) scrollTo(currentIndex());
}

// ---- focus and change reports -------------------------------------------------------------

void TDataSetList::FocusRow(int Row) {
  // Keeps the current column, or column 0 when there is no current index (its column() is -1); the
  // Rows flag selects the whole row.
  const QModelIndex cell = FModel->index(Row, qMax(0, currentIndex().column()));
  selectionModel()->setCurrentIndex(cell, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TDataSetList::currentChanged(const QModelIndex& Current, const QModelIndex& Previous) {
  QTreeView::currentChanged(Current, Previous);
  // Model resets during a rebuild also move the current index; these moves are ignored because
  // UpdateView decides on its own whether to report.
  if (FChanging) return;
  // The row being left is reported only if it still exists and focus moves to another row or to
  // none. Its key is kept so PreFocusChangeRecord can find the record even after rebuilds.
  if (Previous.isValid() && Previous.row() < FModel->RowCount() && (!Current.isValid() || Current.row() != Previous.row())) {
    FPreFocusChangeKey = FModel->RowKey(Previous.row());
    if (OnFocusChanging) OnFocusChanging(*this, FModel->RecordOf(Previous.row()));
  }
  // A move between cells of the same row is not reported.
  if (Current.isValid() && Previous.isValid() && Current.row() == Previous.row()) return;
  // A zero delay reports at once; otherwise the timer restarts, so quick arrow moves end in a
  // single report.
  if (FChangeDelay == 0) {
    ChangeTimerFired();
  } else {
    FChangeTimer.start(FChangeDelay);
  }
}

void TDataSetList::ChangeTimerFired() {
  FChangeTimer.stop();
  // Null when no row has focus, and OnChange receives that null.
  TMemRecord* rec = FocusedLine();
  if (OnChange) OnChange(*this, rec);
  // Queued clicks are replayed after OnChange, and the focus is read again because OnChange may
  // have moved it; exchange clears each flag even when no handler is set.
  if (std::exchange(FClickPending, false) && OnClick) OnClick(*this, FocusedLine());
  if (std::exchange(FDblClickPending, false) && OnDblClick) OnDblClick(*this, FocusedLine());
}

// Reports at once and cancels any waiting delayed report, since ChangeTimerFired stops the timer
// first.
void TDataSetList::ForceOnChange() { ChangeTimerFired(); }

void TDataSetList::ReportClick(bool Double) {
  // While a focus report waits, the click is queued so that OnClick comes after OnChange for the
  // new row; repeated clicks of one kind collapse into one.
  if (FChangeTimer.isActive()) {
    (Double ? FDblClickPending : FClickPending) = true;
    return;
  }
  const TDataSetListEvent& event = Double ? OnDblClick : OnClick;
  if (event) event(*this, FocusedLine());
}

TMemRecord* TDataSetList::FocusedLine() const {
  const QModelIndex current = currentIndex();
  return current.isValid() ? FModel->RecordOf(current.row()) : nullptr;
}

TMemRecord* TDataSetList::PreFocusChangeRecord() const {
  // Looked up by key on each call, so it survives rebuilds; the result is whatever GetRecordByKey
  // gives once the record has gone.
  return DataView() ? DataView()->GetRecordByKey(FPreFocusChangeKey) : nullptr;
}

int TDataSetList::RowCount() const { return FModel->RowCount(); }
TMemRecord* TDataSetList::GetRecordFromRow(int Row) const { return FModel->RecordOf(Row); }
int TDataSetList::GetRowByRecord(const TMemRecord* Rec) const { return FModel->RowOfRecord(Rec); }

std::vector<TMemRecord*> TDataSetList::AllNodes() const {
  std::vector<TMemRecord*> all;
  for (int r = 0; r < FModel->RowCount(); ++r)
    if (TMemRecord* rec = FModel->RecordOf(r)) all.push_back(rec);
  return all;
}

std::vector<TMemRecord*> TDataSetList::CheckedNodes() const {
  std::vector<TMemRecord*> checked;
  // Without a check field no row counts as checked and the list is empty.
  if (CheckBoxField() < 0) return checked;
  for (int r = 0; r < FModel->RowCount(); ++r)
    if (FModel->Check(r) == dlChecked)
      if (TMemRecord* rec = FModel->RecordOf(r)) checked.push_back(rec);
  return checked;
}

std::vector<TMemRecord*> TDataSetList::SelectedNodes() const {
  std::vector<TMemRecord*> selected;
  QModelIndexList rows = selectionModel()->selectedRows();
  // The selection model's order follows how the rows were selected; sorting by row returns the
  // records in display order.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& i : rows)
    if (TMemRecord* rec = FModel->RecordOf(i.row())) selected.push_back(rec);
  return selected;
}

bool TDataSetList::SelectRow(int Row) {
  // Out-of-range rows, including -1 from SelectLast on an empty grid, return false and leave focus
  // unchanged.
  if (Row < 0 || Row >= FModel->RowCount()) return false;
  FocusRow(Row);
  ForceOnChange();
  return true;
}

bool TDataSetList::SelectFirst() { return SelectRow(0); }
bool TDataSetList::SelectLast() { return SelectRow(FModel->RowCount() - 1); }

// Checked rows as text: a line of the visible columns' captions in display order, then
// one line of displayed cell texts per checked row. A text holding the separator, a
// double quote, a line feed or a carriage return is quoted, inner quotes doubled: a reader
// ends a line at a lone CR as at LF, so an unquoted CR would cut the row in two.
QString TDataSetList::ExportText(QChar Separator) const {
  // A text without the separator, a quote, LF or CR stays as it is.
  const auto quote = [Separator](QString text) {
    if (!text.contains(Separator) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
      return text;
    // Example with ';' as separator: a"b becomes "a""b", and x;y becomes "x;y".
    text.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
  };
  std::vector<int> sections;
  // Sections are taken in visual order, skipping hidden ones, so columns the user moved are
  // exported where they are shown.
  for (int visual = 0; visual < FHeader->count(); ++visual)
    if (!FHeader->isSectionHidden(FHeader->logicalIndex(visual))) sections.push_back(FHeader->logicalIndex(visual));
  QString out;
  const auto line = [&](const std::function<QString(int)>& cell) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (i > 0) out += Separator;
      out += quote(cell(sections[i]));
    }
    // Every line ends with CR LF, the last one included.
    out += QLatin1String("\r\n");
  };
  // The caption line is always written, even when no row is checked or there is no check field.
  line([&](int section) { return FModel->headerData(section, Qt::Horizontal, Qt::DisplayRole).toString(); });
  for (int row = 0; row < FModel->RowCount(); ++row) {
    if (CheckBoxField() < 0 || FModel->Check(row) != dlChecked) continue;
    // Cells use the model's display text, so the export matches what the grid shows.
    line([&](int section) { return FModel->index(row, section).data().toString(); });
  }
  return out;
}

bool TDataSetList::SelectNext() {
  QModelIndexList rows = selectionModel()->selectedRows();
  if (rows.isEmpty()) return false;
  // With several rows selected the lowest one counts, and the next row is the one below it.
  const int first = std::min_element(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.row() < b.row(); })->row();
  const int next = first + 1;
  // Moving past the last row clears both the selection and the current index, so OnChange receives
  // null and the call returns false.
  if (next >= FModel->RowCount()) {
    selectionModel()->clear();
    ForceOnChange();
    return false;
  }
  FocusRow(next);
  ForceOnChange();
  return true;
}

bool TDataSetList::SelectPrevious() {
  QModelIndexList rows = selectionModel()->selectedRows();
  if (rows.isEmpty()) return false;
  const int first = std::min_element(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.row() < b.row(); })->row();
  // From the first row the same thing happens upwards: the selection clears, null is reported and
  // false is returned.
  if (first == 0) {
    selectionModel()->clear();
    ForceOnChange();
    return false;
  }
  FocusRow(first - 1);
  ForceOnChange();
  return true;
}

// ---- check boxes ----------------------------------------------------------------------------

void TDataSetList::SetCheckBoxField(int Field) {
  FModel->SetCheckBoxField(Field);
  // Whether the header box shows depends on the check field, so the header is repainted.
  FHeader->viewport()->update();
}

void TDataSetList::SetCheckBoxInHeader(bool Value) {
  FCheckBoxInHeader = Value;
  FHeader->viewport()->update();
}

TdlCheckState TDataSetList::IsChecked(TMemRecord* Rec) const {
  const int row = FModel->RowOfRecord(Rec);
  // A record with no row counts as unchecked.
  return row < 0 ? dlUnchecked : FModel->Check(row);
}

void TDataSetList::SetChecked(TMemRecord* Rec, TdlCheckState State) {
  const int row = FModel->RowOfRecord(Rec);
  // RowCheckChanged runs only when the record has a row and SetCheck returns true.
  if (row >= 0 && FModel->SetCheck(row, State)) RowCheckChanged(row);
}

TdlCheckState TDataSetList::HeaderCheckState() const {
  // Example: 3 of 5 rows checked gives mixed; with no rows CheckedCount is 0 and the box is
  // unchecked.
  if (FModel->CheckedCount() == 0) return dlUnchecked;
  return FModel->CheckedCount() == FModel->RowCount() ? dlChecked : dlMixed;
}

void TDataSetList::RowCheckChanged(int Row) {
  if (FCheckBoxInHeader) FHeader->viewport()->update();
  if (OnChecked) OnChecked(*this, FModel->RecordOf(Row));
}

void TDataSetList::SetAllChecked(bool Checked) {
  FModel->SetAllChecks(Checked ? dlChecked : dlUnchecked);
  if (FCheckBoxInHeader) FHeader->viewport()->update();
  // A null record tells OnChecked that every row changed at once.
  if (OnChecked) OnChecked(*this, nullptr);
}

// The header box cycles unchecked -> checked -> unchecked; from mixed a click checks all.
void TDataSetList::ToggleHeaderCheckBox() {
  // Ignored during a rebuild or when there is no check field.
  if (FChanging || CheckBoxField() < 0) return;
  // Example: from mixed the state is not checked, so every row gets checked; from checked every
  // row gets unchecked.
  SetAllChecked(HeaderCheckState() != dlChecked);
}

// ---- mouse and keys -------------------------------------------------------------------------

void TDataSetList::mousePressEvent(QMouseEvent* Event) {
  // The right button never reaches the base class, so a right click moves neither focus nor
  // selection. The handler gets the focused record only when the click lands on the focused row,
  // otherwise null.
  if (Event->button() == Qt::RightButton) {
    const QModelIndex hit = indexAt(Event->position().toPoint());
    const bool onFocused = hit.isValid() && currentIndex().isValid() && hit.row() == currentIndex().row();
    if (OnRightClick) OnRightClick(*this, onFocused ? FocusedLine() : nullptr);
    return;
  }
  QTreeView::mousePressEvent(Event);
}

void TDataSetList::mouseReleaseEvent(QMouseEvent* Event) {
  // The base class runs first, so focus is already on the clicked row; releases over empty space
  // are not reported.
  QTreeView::mouseReleaseEvent(Event);
  if (Event->button() == Qt::LeftButton && indexAt(Event->position().toPoint()).isValid()) ReportClick(false);
}

void TDataSetList::mouseDoubleClickEvent(QMouseEvent* Event) {
  // The hit cell is taken before the base handler runs.
  const QModelIndex hit = indexAt(Event->position().toPoint());
  QTreeView::mouseDoubleClickEvent(Event);
  if (!hit.isValid()) return;
  // The cell's double-click handler and editing run only when the double-clicked row is the
  // focused one.
  if (hit.row() == currentIndex().row()) {
    TMemViewColumn* column = DataView()->GetColumn(FModel->ViewColumnOf(hit.column()));
    if (column->OnCellDblClick) column->OnCellDblClick(*column, FocusedLine());
    // Editing on double click needs a plain left button with no modifier and an editable cell.
    if (FEditOnDblClick && Event->button() == Qt::LeftButton && Event->modifiers() == Qt::NoModifier &&
        CellEditable(hit)) {
      setCurrentIndex(hit);
      edit(hit);
    }
  }
  // Reported even when the row was not focused; while a focus report waits it is queued behind it.
  ReportClick(true);
}

void TDataSetList::keyPressEvent(QKeyEvent* Event) {
  // Typing on an editable cell opens its editor, and the key goes no further.
  if (StartTypedEdit(Event)) return;
  QTreeView::keyPressEvent(Event);
  switch (Event->key()) {
    // Autoscroll is off, so navigation keys scroll the focused row into view here.
    case Qt::Key_PageUp: case Qt::Key_PageDown: case Qt::Key_Home: case Qt::Key_End: case Qt::Key_Up: case Qt::Key_Down:
      if (currentIndex().isValid()) scrollTo(currentIndex());
      break;
    default: break;
  }
}

void TDataSetList::SetMultiSelect(bool Value) {
  setSelectionMode(Value ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

void TDataSetList::SetUseStateColors(bool Value) {
  FUseStateColors = Value;
  viewport()->update();
}

void TDataSetList::SetStripeColors(const std::vector<TColor>& Colors, TColor LineColor) {
  FStripeColor = Colors;
  FLineColor = LineColor;
  viewport()->update();
}

// ---- columns ----------------------------------------------------------------------------------

int TDataSetList::GetColumnByViewColumn(int C) const {
  // A linear search in the model's column list; the found position is the logical section because
  // BuildColumns made sections in that order.
  const std::vector<int>& columns = FModel->Columns();
  auto it = std::find(columns.begin(), columns.end(), C);
  return it == columns.end() ? -1 : static_cast<int>(it - columns.begin());
}

int TDataSetList::ColumnPosition(const QString& Caption) const {
  // The caption is trimmed and compared without regard to case; the result is a visual position,
  // where hidden sections take a number but never match.
  const QString wanted = Caption.trimmed();
  for (int visual = 0; visual < FHeader->count(); ++visual) {
    const int section = FHeader->logicalIndex(visual);
    if (FHeader->isSectionHidden(section)) continue;
    if (FModel->headerData(section, Qt::Horizontal, Qt::DisplayRole).toString().compare(wanted, Qt::CaseInsensitive) == 0)
      return visual;
  }
  return -1;
}

std::vector<int> TDataSetList::GetVisibleColumnIndexes() const {
  // One entry per visual position; entries at hidden positions stay 0.
  std::vector<int> result(static_cast<std::size_t>(FHeader->count()), 0);
  for (int visual = 0; visual < FHeader->count(); ++visual) {
    const int section = FHeader->logicalIndex(visual);
    if (!FHeader->isSectionHidden(section)) result[static_cast<std::size_t>(visual)] = section;
  }
  return result;
}

void TDataSetList::ShowViewColumn(int C, bool Visible) {
  const int section = GetColumnByViewColumn(C);
  // Nothing happens without a section or when the section already has the wanted state, which also
  // stops the menu from re-entering.
  if (section < 0 || FHeader->isSectionHidden(section) == !Visible) return;
  FHeader->setSectionHidden(section, !Visible);
  // With FColumnToBack a column that is shown again moves to the last visual place.
  if (Visible && FColumnToBack) FHeader->moveSection(FHeader->visualIndex(section), FHeader->count() - 1);
  for (QAction* action : FPopupMenu->actions()) {
    if (action->data().toInt() != C) continue;
    // Blocked so that setChecked does not call ShowViewColumn again through the toggled signal.
    const QSignalBlocker block(action);
    action->setChecked(Visible);
  }
  // The rows are rebuilt without new columns, which keeps focus and the horizontal scroll.
  UpdateView(nullptr, false);
}

QString TDataSetList::HeaderState() const {
  // Example: section 0 of width 120 at place 0 visible and section 1 of width 80 at place 1 hidden
  // give "A001200001000800010".
  QString text = QStringLiteral("A");
  for (int section = 0; section < FHeader->count(); ++section) {
    // Sections in logical order; each value is clamped so it fits its fixed number of digits.
    text += QStringLiteral("%1%2%3")
                .arg(qBound(0, FHeader->sectionSize(section), 99999), 5, 10, QLatin1Char('0'))
                .arg(qBound(0, FHeader->visualIndex(section), 999), 3, 10, QLatin1Char('0'))
                .arg(FHeader->isSectionHidden(section) ? 0 : 1);
  }
  return text;
}

bool TDataSetList::SetHeaderState(const QString& State) {
  const int count = FHeader->count();
  // Each section takes 9 characters after the "A", so a text saved for a different column count is
  // rejected.
  if (!State.startsWith(QLatin1Char('A')) || State.size() != 9 * count + 1) return false;
  const auto n = static_cast<std::size_t>(count);
  std::vector<int> widths(n), positions(n);
  std::vector<bool> visible(n), seen(n, false);
  // Everything is parsed and checked before the header is touched, so a false return leaves it as
  // it was.
  for (int s = 0; s < count; ++s) {
    const QStringView part = QStringView(State).mid(1 + 9 * s, 9);
    bool okWidth = false, okPos = false;
    const int width = part.mid(0, 5).toInt(&okWidth);
    const int pos = part.mid(5, 3).toInt(&okPos);
    // Widths come from a stored text: keep them between a usable minimum and a screen.
    widths[std::size_t(s)] = okWidth ? qBound(FHeader->minimumSectionSize(), width, 4000) : FHeader->sectionSize(s);
    // An unreadable position falls back to the section's present place.
    positions[std::size_t(s)] = okPos ? pos : FHeader->visualIndex(s);
    // Only "0" hides a section; any other character shows it.
    visible[std::size_t(s)] = part.mid(8, 1) != u"0";
    const int p = positions[std::size_t(s)];
    // An out-of-range or repeated place rejects the whole text.
    if (p < 0 || p >= count || seen[std::size_t(p)]) return false;  // positions must be a permutation
    seen[std::size_t(p)] = true;
  }
  for (int s = 0; s < count; ++s) {
    FHeader->resizeSection(s, widths[std::size_t(s)]);
    FHeader->setSectionHidden(s, !visible[std::size_t(s)]);
  }
  // Places are filled from 0 up, and each move goes to place p from a place not below it, so the
  // places already filled stay put. Example: positions [2,0,1] move section 1 to 0, section 2 to 1
  // and section 0 to 2.
  for (int p = 0; p < count; ++p) {
    // The search always finds a section, because positions is a permutation.
    const int section = int(std::find(positions.begin(), positions.end(), p) - positions.begin());
    FHeader->moveSection(FHeader->visualIndex(section), p);
  }
  // The menu ticks are matched to the new header with signals blocked, so toggled does not call
  // ShowViewColumn and rebuild the rows.
  for (QAction* action : FPopupMenu->actions()) {
    const QSignalBlocker block(action);
    const int section = GetColumnByViewColumn(action->data().toInt());
    if (section >= 0) action->setChecked(!FHeader->isSectionHidden(section));
  }
  return true;
}

}  // namespace kvt
