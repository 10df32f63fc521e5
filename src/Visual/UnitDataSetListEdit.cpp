// Painting, in-place editing and the header of the grid.
#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QToolTip>

#include "Visual/UnitDataSetList.h"
#include "Visual/UnitDataSetListInternal.h"
#include "Visual/UnitDataSetListModel.h"

namespace kvt {

namespace {

// Red comes from bits 16 to 23, green from 8 to 15 and blue from 0 to 7; higher bits are dropped.
// Example: 0x00FF8000 gives (255, 128, 0).
QColor ToQColor(TColor c) { return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// Pixel width an editor gets at least, even over a narrower cell.
constexpr int MinimumEditorWidth = 30;

}  // namespace

// ---- grid: which cells edit, typing to edit, row painting ---------------------------------

bool TDataSetList::CellEditable(const QModelIndex& Index) const { return FModel->CellEditable(Index); }

// Editable mode selects single cells so the focused column matters. EditKeyPressed lets the
// platform edit key open an editor; typing and double clicks are handled by StartTypedEdit and
// mouseDoubleClickEvent.
void TDataSetList::SetEditable(bool Value) {
  FModel->SetEditable(Value);
  setSelectionBehavior(Value ? QAbstractItemView::SelectItems : QAbstractItemView::SelectRows);
  setEditTriggers(Value ? QAbstractItemView::EditKeyPressed : QAbstractItemView::NoEditTriggers);
}

// Backspace, Delete, Space, a digit or a letter (Shift and the keypad allowed) on an
// editable focused cell opens its editor holding just that character. The key's text
// follows the keyboard layout, Shift and Caps Lock.
bool TDataSetList::StartTypedEdit(QKeyEvent* Event) {
  const QModelIndex cell = currentIndex();
  // No second editor is opened while one is already open.
  if (!CellEditable(cell) || state() == QAbstractItemView::EditingState) return false;
  // Any modifier besides Shift and the keypad, such as Ctrl or Alt, leaves the key to the base
  // class.
  if (Event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) return false;
  QString text;
  switch (Event->key()) {
    case Qt::Key_Backspace:
    // Backspace and Delete open the editor empty.
    case Qt::Key_Delete: break;
    case Qt::Key_Space: text = QStringLiteral(" "); break;
    default:
      text = Event->text();
      // Only a single letter or digit opens the editor; punctuation and longer text go to the base
      // class.
      if (text.size() != 1 || !text.front().isLetterOrNumber()) return false;
  }
  edit(cell);
  auto* delegate = static_cast<TDataSetListDelegate*>(itemDelegate());
  // Marked as modified so setEditorData keeps the typed character and setModelData stores it, even
  // an empty text. Example: pressing 7 opens the editor holding "7" with the cursor after it.
  if (auto* line = qobject_cast<QLineEdit*>(delegate->ActiveEditor())) {
    line->setText(text);
    line->setCursorPosition(int(text.size()));
    line->setModified(true);
  }
  // True also when the editor is a combo box, which gets no text; the key is consumed either way.
  return true;
}

bool TDataSetList::CommitEdit() {
  auto* delegate = static_cast<TDataSetListDelegate*>(itemDelegate());
  QWidget* editor = delegate->ActiveEditor();
  // The state check ensures the remembered editor is really open.
  if (!editor || state() != QAbstractItemView::EditingState) return false;
  // Stored first, then closed, as Enter does.
  emit delegate->commitData(editor);
  emit delegate->closeEditor(editor, QAbstractItemDelegate::NoHint);
  return true;
}

void TDataSetList::drawRow(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  // The focused row is not striped. Example: with 3 colours, row 4 uses colour 4 % 3 = 1; the fill
  // comes before the base call so cells paint over it.
  if (!FStripeColor.empty() && Index.row() != currentIndex().row())
    Painter->fillRect(Option.rect, ToQColor(FStripeColor[std::size_t(Index.row()) % FStripeColor.size()]));
  QTreeView::drawRow(Painter, Option, Index);
  // Drawn after the row, along its bottom edge.
  if (FLineColor != ClNone) {
    Painter->setPen(ToQColor(FLineColor));
    Painter->drawLine(Option.rect.bottomLeft(), Option.rect.bottomRight());
  }
}

// ---- delegate ---------------------------------------------------------------------------------

TDataSetListDelegate::TDataSetListDelegate(TDataSetList& Grid) : QStyledItemDelegate(&Grid), FGrid(Grid) {}

void TDataSetListDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  TMemDataView* view = FGrid.DataView().get();
  TMemRecord* rec = FGrid.Model().RecordOf(Index.row());
  const int column = FGrid.Model().ViewColumnOf(Index.column());
  // Cells without a view or a view column are painted by the base class alone.
  if (!view || column < 0) return QStyledItemDelegate::paint(Painter, Option, Index);
  // State colours apply only to a non-null record; the view may then replace the colour through
  // GetCellBackground.
  TColor color = FGrid.UseStateColors() && rec ? RecordStateColor(view->GetRecordState(rec)) : ClNone;
  color = view->GetCellBackground(rec, column, color);
  if (color != ClNone) Painter->fillRect(Option.rect, ToQColor(color));
  QStyledItemDelegate::paint(Painter, Option, Index);
  const QRect r = Option.rect;
  Painter->save();
  // QRect's right and bottom are inclusive, so 1 is added. Example: x 10 and width 50 give right
  // 59, passed as 60. Save and restore keep the owner draw's pen and brush from leaking into later
  // cells.
  view->GetCellOwnerDraw(rec, column, Painter, {r.left(), r.top(), r.right() + 1, r.bottom() + 1});
  Painter->restore();
}

QWidget* TDataSetListDelegate::createEditor(QWidget* Parent, const QStyleOptionViewItem&, const QModelIndex& Index) const {
  const TMemViewColumn& column = *FGrid.DataView()->GetColumn(FGrid.Model().ViewColumnOf(Index.column()));
  QWidget* editor;
  if (column.EnumValues()) {
    auto* combo = new QComboBox(Parent);
    combo->setEditable(false);
    // Kept in the delegate so setModelData can map the chosen item index back to its lookup
    // record.
    column.GetEnumerationStrings(FLookup);
    for (const TMemEnumerationString& entry : FLookup) combo->addItem(QString::fromStdU16String(entry.Text));
    editor = combo;
  } else {
    auto* line = new QLineEdit(Parent);
    if (column.MaxLength() > 0) line->setMaxLength(column.MaxLength());
    switch (column.Alignment()) {
      case taRightJustify: line->setAlignment(Qt::AlignRight | Qt::AlignVCenter); break;
      case taCenter: line->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter); break;
      default: break;
    }
    editor = line;
  }
  // Filled, so the cell's text does not show through the editor.
  editor->setAutoFillBackground(true);
  // Remembered as the active editor that StartTypedEdit and CommitEdit use.
  FEditor = editor;
  return editor;
}

void TDataSetListDelegate::setEditorData(QWidget* Editor, const QModelIndex& Index) const {
  const QString text = Index.data(Qt::EditRole).toString();
  if (auto* combo = qobject_cast<QComboBox*>(Editor)) {
    // A text not in the list gives -1, and the combo shows no item.
    combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly));
  } else if (auto* line = qobject_cast<QLineEdit*>(Editor)) {
    if (line->isModified()) return;  // typed text is not overwritten
    line->setText(text);
    line->selectAll();
  }
}

// Stores the edit once: focus loss while a commit runs (a message box raised by an
// edit event) must not store it again.
void TDataSetListDelegate::setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const {
  if (FCommitting) return;
  FCommitting = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FCommitting};
  if (auto* combo = qobject_cast<QComboBox*>(Editor)) {
    const int chosen = combo->currentIndex();
    // No choice, or an index outside the lookup, stores nothing.
    if (chosen < 0 || chosen >= int(FLookup.size())) return;
    // The lookup record's identifier (field 0) goes into the column's field.
    const TUnicodeString id = FLookup[std::size_t(chosen)].Record->GetUnicodeStringFieldC(0);
    Model->setData(Index, QString::fromStdU16String(std::u16string(id.view())), Qt::EditRole);
  } else if (auto* line = qobject_cast<QLineEdit*>(Editor)) {
    // Unchanged text is not stored; clearing the flag after storing keeps a second commit of the
    // same editor from storing again.
    if (!line->isModified()) return;
    Model->setData(Index, line->text(), Qt::EditRole);
    line->setModified(false);
  }
}

void TDataSetListDelegate::updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option,
                                                const QModelIndex& Index) const {
  QRect r = Option.rect;
  // Right-aligned cells grow to the left. Example: a 20-pixel cell from x 100 to 119 gets its left
  // at 120 - 30 = 90.
  const bool right = Index.data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight;
  if (r.width() < MinimumEditorWidth) {
    if (right) r.setLeft(r.right() + 1 - MinimumEditorWidth);
    else r.setWidth(MinimumEditorWidth);
  }
  // Kept inside the viewport on both sides.
  r.setLeft(qMax(0, r.left()));
  r.setRight(qMin(FGrid.viewport()->width() - 1, r.right()));
  Editor->setGeometry(r);
}

// Up and Down, Left at the start and Right at the end of the text end the edit and
// move in the grid; Tab, Enter, Escape and focus loss as the base delegate does.
bool TDataSetListDelegate::eventFilter(QObject* Object, QEvent* Event) {
  auto* editor = qobject_cast<QWidget*>(Object);
  if (editor && Event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(Event);
    bool leave = false;
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      // Left and right leave only at the text's edges with nothing selected; elsewhere they move
      // the cursor.
      leave = key->key() == Qt::Key_Up || key->key() == Qt::Key_Down ||
              (key->key() == Qt::Key_Left && line->cursorPosition() == 0 && !line->hasSelectedText()) ||
              (key->key() == Qt::Key_Right && line->cursorPosition() == line->text().size() && !line->hasSelectedText());
    } else if (qobject_cast<QComboBox*>(editor)) {
      // In a combo box left and right leave, while up and down change the item.
      leave = key->key() == Qt::Key_Left || key->key() == Qt::Key_Right;
    }
    if (leave) {
      emit commitData(editor);
      emit closeEditor(editor, QAbstractItemDelegate::NoHint);
      // A copy of the key goes to the grid after the editor closes, so the grid moves as if the
      // key had been pressed there; returning true keeps it from the editor.
      QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text());
      QApplication::sendEvent(&FGrid, &copy);
      return true;
    }
  }
  return QStyledItemDelegate::eventFilter(Object, Event);
}

// ---- header -------------------------------------------------------------------------------------

TDataSetListHeader::TDataSetListHeader(TDataSetList& Grid) : QHeaderView(Qt::Horizontal, &Grid), FGrid(Grid) {
  setSectionsClickable(true);
  setHighlightSections(false);
  // A click on a section sorts by its view column.
  QObject::connect(this, &QHeaderView::sectionClicked, &Grid, [&Grid](int section) { Grid.SortByHeaderClick(section); });
}

bool TDataSetListHeader::ShowsCheckBox() const {
  // The box shows only in logical section 0, and only when it is switched on, a check field is set
  // and that section is visible.
  return FGrid.CheckBoxInHeader() && FGrid.CheckBoxField() >= 0 && count() > 0 && !isSectionHidden(0);
}

QRect TDataSetListHeader::CheckBoxRect() const {
  if (!ShowsCheckBox()) return {};
  QStyleOptionButton opt;
  const QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this);
  // 4 pixels inside section 0's left edge and centred vertically; sectionViewportPosition follows
  // horizontal scrolling.
  const int x = sectionViewportPosition(0) + 4;
  return QRect(x, (height() - box.height()) / 2, box.width(), box.height());
}

void TDataSetListHeader::paintSection(QPainter* Painter, const QRect& Rect, int LogicalIndex) const {
  if (LogicalIndex != 0 || !ShowsCheckBox()) return QHeaderView::paintSection(Painter, Rect, LogicalIndex);
  QStyleOptionHeader opt;
  initStyleOption(&opt);
  initStyleOptionForIndex(&opt, LogicalIndex);
  opt.rect = Rect;
  const QString caption = opt.text;
  // The caption is cleared so CE_Header draws only the frame; the label is drawn after the box,
  // shifted to its right.
  opt.text.clear();
  // The style leaves an empty clip region behind when the painter had none.
  Painter->save();
  style()->drawControl(QStyle::CE_Header, &opt, Painter, this);
  Painter->restore();
  QStyleOptionButton box;
  box.initFrom(this);
  box.rect = CheckBoxRect();
  box.state = QStyle::State_Enabled;
  switch (FGrid.HeaderCheckState()) {
    case dlChecked: box.state |= QStyle::State_On; break;
    case dlMixed: box.state |= QStyle::State_NoChange; break;
    default: box.state |= QStyle::State_Off; break;
  }
  style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, Painter, this);
  opt.text = caption;
  // The label starts 2 pixels right of the box. Example: section 0 at x 0 and a box ending at 17
  // give a label from x 19.
  opt.rect = Rect.adjusted(box.rect.right() - Rect.left() + 2, 0, 0, 0);
  style()->drawControl(QStyle::CE_HeaderLabel, &opt, Painter, this);
}

void TDataSetListHeader::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::RightButton) {
    FGrid.HeaderMenu()->popup(Event->globalPosition().toPoint());
    return;
  }
  // A press on the box is kept from the base class, so it is not taken as a section click and does
  // not sort.
  FPressedOnBox = Event->button() == Qt::LeftButton && CheckBoxRect().contains(Event->position().toPoint());
  if (!FPressedOnBox) QHeaderView::mousePressEvent(Event);
}

void TDataSetListHeader::mouseReleaseEvent(QMouseEvent* Event) {
  if (std::exchange(FPressedOnBox, false)) {
    // Toggles only when the release is inside the box too; dragging off it cancels.
    if (CheckBoxRect().contains(Event->position().toPoint())) FGrid.ToggleHeaderCheckBox();
    return;
  }
  QHeaderView::mouseReleaseEvent(Event);
}

bool TDataSetListHeader::event(QEvent* Event) {
  if (Event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(Event);
    // Tooltip events are always consumed, and with an empty hint no tooltip shows.
    if (!FGrid.HeaderHint().isEmpty()) QToolTip::showText(help->globalPos(), FGrid.HeaderHint(), this);
    return true;
  }
  return QHeaderView::event(Event);
}

}  // namespace kvt
