// The dataset grid, offscreen: rows and the model's consistency, sorting with the
// always-on-top rule, check boxes and the header box, rebuilds that keep focus and
// scroll position, deleted records, in-place editing by keys and focus loss, change
// reports (driven through the grid's own delay, never by waiting), the header state
// text, and a screenshot.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include <cmath>
#include <limits>

#include "DataSet/Text/UnitCSVParser.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitDataSetListInternal.h"
#include "Visual/UnitDataSetListModel.h"
#include "VisualTestSupport.h"

namespace kvt::test {
namespace {

class DataSetList : public TVisualTest {
protected:
  // ID (key), Name, Amount in cents, Checked, Value (double).
  IMemDataSet MakeRows(int Count) {
    IMemDataSet ds = CreateMemDataSet("Rows", "ID:int#Name:str;Amount:int;Checked:int;Value:dbl");
    for (int i = 1; i <= Count; ++i) ds->AddRecord({i, u"row " + Utf8ToUtf16(IntToStr(i)), i * 100, 0, double(i)});
    return ds;
  }

  IMemDataView MakeView(const IMemDataSet& ds) {
    IMemDataView view = CreateDataView(ds);
    view->AddColumn()->Initialize(u"ID", 0, 50, TMemViewColumnFlags(), taRightJustify);
    view->AddColumn()->Initialize(u"Name", 1, 120, cfNaturalCompare);
    view->AddColumn()->Initialize(u"Amount", 2, 80, cfValueInCents | cfEditable, taRightJustify);
    view->AddColumn()->Initialize(u"Hidden", 3, 50, cfHidden);
    view->AddColumn()->Initialize(u"Value", 4, 80, cfEditable);
    return view;
  }

  void Show(TDataSetList& grid, int Width = 420, int Height = 220) {
    grid.resize(Width, Height);
    grid.show();
    FlushEvents();
  }

  // The in-place edit box while it is open.
  static QLineEdit* OpenEditor(TDataSetList& grid) {
    auto* line = qobject_cast<QLineEdit*>(static_cast<TDataSetListDelegate*>(grid.itemDelegate())->ActiveEditor());
    return line && line->isVisible() ? line : nullptr;
  }

  static std::vector<int> Ids(const TDataSetList& grid) {
    std::vector<int> ids;
    for (TMemRecord* r : grid.AllNodes()) ids.push_back(r->GetIntField(0));
    return ids;
  }
};

// The model with no widget at all: it takes its view, check box field and edit switch from
// whoever owns it, and tells of a check box changed through setData by its callback.
TEST_F(DataSetList, ModelWorksWithoutTheGrid) {
  IMemDataSet ds = MakeRows(3);
  TDataSetListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const IMemDataView view = MakeView(ds);
  model.SetDataView(view);
  model.SetCheckBoxField(3);
  model.BeginRebuild(3);
  model.SetColumns({0, 1, 2});
  view->EnumerateIDs([&](TMemRecord* Rec, bool&) { model.AddRow(view->KeyOf(Rec), dlUnchecked); });
  model.EndRebuild();
  std::vector<int> reported;
  model.OnRowCheckChanged = [&](int Row) { reported.push_back(Row); };

  EXPECT_EQ(model.index(1, 1).data().toString(), QStringLiteral("row 2"));
  EXPECT_TRUE(model.flags(model.index(0, 0)) & Qt::ItemIsUserCheckable);
  EXPECT_TRUE(model.setData(model.index(1, 0), Qt::Checked, Qt::CheckStateRole));
  EXPECT_TRUE(model.setData(model.index(1, 0), Qt::Checked, Qt::CheckStateRole));  // no change, no report
  EXPECT_EQ(reported, std::vector<int>{1});
  EXPECT_TRUE(ds->ByInteger(0, 2)->GetBoolFieldC(3));
  EXPECT_EQ(model.CheckedCount(), 1);

  // Editing follows the switch and the column's flag.
  const QModelIndex amount = model.index(0, 2), name = model.index(0, 1);
  EXPECT_FALSE(model.flags(amount) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.setData(amount, QStringLiteral("7"), Qt::EditRole));
  model.SetEditable(true);
  EXPECT_FALSE(model.CellEditable(name));
  EXPECT_TRUE(model.flags(amount) & Qt::ItemIsEditable);
  EXPECT_TRUE(model.setData(amount, QStringLiteral("7"), Qt::EditRole));
  EXPECT_EQ(ds->ByInteger(0, 1)->GetIntField(2), 7);  // the edit reaches the field as the view parses it
}

TEST_F(DataSetList, ModelStaysConsistentThroughRebuildSortCheckAndEdit) {
  IMemDataSet ds = MakeRows(30);
  TDataSetList grid;
  grid.SetChangeDelay(0);
  QAbstractItemModelTester tester(&grid.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  grid.SetCheckBoxField(3);
  grid.SetEditable(true);
  grid.SetDataView(MakeView(ds));
  EXPECT_EQ(grid.RowCount(), 30);
  EXPECT_EQ(grid.Model().columnCount(), 4);  // the cfHidden column has no grid column
  grid.SortByHeaderClick(1);
  grid.SetAllChecked(true);
  grid.Model().setData(grid.Model().index(3, 2), QStringLiteral("12"), Qt::EditRole);
  ds->ByInteger(0, 5)->Free();
  grid.UpdateView(nullptr, false);
  EXPECT_EQ(grid.RowCount(), 29);
  grid.SetDataView(nullptr);
  EXPECT_EQ(grid.RowCount(), 0);
}

TEST_F(DataSetList, SortingByHeaderClicksAndAlwaysOnTop) {
  // Fixed rows with negative IDs stay on top whatever the sort; nulls and NaN have a
  // place in a total order instead of breaking the sort.
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#Name:str;Value:dbl");
  ds->AddRecord({-1, u"total"});
  ds->AddRecord({3, u"item 10", 2.0});
  ds->AddRecord({4, u"Item 9", std::numeric_limits<double>::quiet_NaN()});
  ds->AddRecord({5, u"item 1"});
  ds->AddRecord({-2, u"bank", 1.0});
  ds->AddRecord({6, u"item 2", -1.0});
  IMemDataView view = CreateDataView(ds);
  view->AddColumn()->Initialize(u"ID", 0, 50, cfAlwaysOnTop);
  view->AddColumn()->Initialize(u"Name", 1, 100, cfNaturalCompare);
  view->AddColumn()->Initialize(u"Value", 2, 100, cfDefaultDescending);
  view->AddColumn()->Initialize(u"Fixed", 1, 100, cfUnsortable);
  TDataSetList grid;
  grid.SetChangeDelay(0);
  grid.SetDataView(view);

  struct Case {
    const char* name;
    int section;
    std::vector<int> expected;
  } cases[] = {
      {"natural ascending", 1, {-1, -2, 5, 6, 4, 3}},
      {"natural descending", 1, {-2, -1, 3, 4, 6, 5}},
      {"value descending first, nulls last, NaN after numbers", 2, {-1, -2, 4, 3, 6, 5}},
      {"value ascending", 2, {-2, -1, 5, 6, 3, 4}},
      {"unsortable column changes nothing", 3, {-2, -1, 5, 6, 3, 4}},
      {"ids ascending: fixed rows read -1, -2 from the top", 0, {-1, -2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grid.SortByHeaderClick(c.section);
    EXPECT_EQ(Ids(grid), c.expected);
  }
  // A rebuild keeps the sort column and direction.
  ds->AddRecord({2, u"item 0"});
  grid.UpdateView(nullptr, false);
  EXPECT_EQ(Ids(grid), (std::vector<int>{-1, -2, 2, 3, 4, 5, 6}));
}

TEST_F(DataSetList, DefaultSortedDescendingDateColumn) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#When:int");
  ds->AddRecord({1, 0});
  ds->AddRecord({2, 86400 * 3});
  ds->AddRecord({3, 86400});
  IMemDataView view = CreateDataView(ds);
  view->AddColumn()->Initialize(u"When", 1, 100, cfIsDateTime | cfDefaultDescending | cfDefaultSorted,
                                taLeftJustify, -1, 0, -1, "dd-mm-yyyy");
  TDataSetList grid;
  grid.SetDataView(view);
  EXPECT_EQ(Ids(grid), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(grid.Model().index(2, 0).data().toString(), QStringLiteral("01-01-1970"));
  EXPECT_EQ(grid.SortColumn(), 0);
  EXPECT_TRUE(grid.SortDescending());
}

TEST_F(DataSetList, HeaderCheckBoxFollowsTheRowsAndChecksAll) {
  IMemDataSet ds = MakeRows(4);
  ds->ByInteger(0, 4)->SetNull(3);  // a null field shows as mixed
  TDataSetList grid;
  grid.SetCheckBoxField(3);
  grid.SetCheckBoxInHeader(true);
  std::vector<TMemRecord*> reported;
  grid.OnChecked = [&](TDataSetList&, TMemRecord* r) { reported.push_back(r); };
  grid.SetDataView(MakeView(ds));
  EXPECT_EQ(grid.IsChecked(ds->ByInteger(0, 4)), dlMixed);
  EXPECT_EQ(grid.HeaderCheckState(), dlUnchecked);

  struct Step {
    int id;
    TdlCheckState state;
    TdlCheckState header;
  } steps[] = {{1, dlChecked, dlMixed}, {2, dlChecked, dlMixed}, {3, dlChecked, dlMixed},
               {4, dlChecked, dlChecked}, {2, dlUnchecked, dlMixed}};
  for (const Step& s : steps) {
    grid.SetChecked(ds->ByInteger(0, s.id), s.state);
    EXPECT_EQ(grid.HeaderCheckState(), s.header) << "after row " << s.id;
  }
  EXPECT_EQ(reported.size(), 5u);
  EXPECT_EQ(ds->ByInteger(0, 2)->GetIntField(3), 0);  // the box writes its field
  EXPECT_EQ(ds->ByInteger(0, 4)->GetIntField(3), 1);

  // A click on the header box: from mixed every row is checked, then all unchecked.
  Show(grid);
  auto* header = static_cast<TDataSetListHeader*>(grid.header());
  const QPoint box = header->CheckBoxRect().center();
  ASSERT_FALSE(header->CheckBoxRect().isEmpty());
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, box);
  EXPECT_EQ(grid.HeaderCheckState(), dlChecked);
  EXPECT_EQ(grid.CheckedNodes().size(), 4u);
  EXPECT_EQ(grid.SortColumn(), -1);  // the box click does not sort
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, box);
  EXPECT_EQ(grid.HeaderCheckState(), dlUnchecked);
  EXPECT_TRUE(grid.CheckedNodes().empty());
  EXPECT_EQ(grid.IsChecked(nullptr), dlUnchecked);
}

TEST_F(DataSetList, RebuildKeepsFocusAndScrollAndReportsOnlyRealChanges) {
  IMemDataSet ds = MakeRows(300);
  TDataSetList grid;
  grid.SetChangeDelay(0);
  int changes = 0;
  grid.OnChange = [&](TDataSetList&, TMemRecord*) { ++changes; };
  grid.SetDataView(MakeView(ds));
  Show(grid);
  grid.UpdateView(ds->ByInteger(0, 150), false);
  grid.verticalScrollBar()->setValue(120);
  const int scroll = grid.verticalScrollBar()->value();
  ASSERT_GT(scroll, 0);
  changes = 0;

  ds->ByInteger(0, 150)->SetIntField(2, 5);  // a value change, same rows
  grid.UpdateView(nullptr, false);
  EXPECT_EQ(grid.FocusedLine(), ds->ByInteger(0, 150));
  EXPECT_EQ(grid.verticalScrollBar()->value(), scroll);
  EXPECT_EQ(changes, 0);  // the same record keeps the focus: nothing to report

  grid.UpdateView(ds->ByInteger(0, 10), false);
  EXPECT_EQ(grid.FocusedLine(), ds->ByInteger(0, 10));
  EXPECT_EQ(changes, 1);

  // Equal columns: a new view keeps widths and sort.
  grid.SortByHeaderClick(0);
  grid.SortByHeaderClick(0);
  grid.header()->resizeSection(1, 133);
  grid.SetDataView(MakeView(ds));
  EXPECT_EQ(grid.header()->sectionSize(1), 133);
  EXPECT_TRUE(grid.SortDescending());
  EXPECT_EQ(Ids(grid).front(), 300);
}

TEST_F(DataSetList, AFailingFilterLeavesTheGridUsable) {
  IMemDataSet ds = MakeRows(5);
  IMemDataView view = MakeView(ds);
  TDataSetList grid;
  grid.SetDataView(view);
  view->SetFilterEvent([](TMemRecord*, bool&) { throw std::runtime_error("filter failed"); });
  EXPECT_THROW(grid.UpdateView(nullptr, false), std::runtime_error);
  EXPECT_FALSE(grid.IsRebuilding());
  EXPECT_TRUE(grid.updatesEnabled());
  view->SetFilterEvent(nullptr);
  EXPECT_NO_THROW(grid.UpdateView(nullptr, false));
  EXPECT_EQ(grid.RowCount(), 5);
}

TEST_F(DataSetList, DeletedFocusedRecordIsNeverTouched) {
  for (bool keyless : {false, true}) {
    SCOPED_TRACE(keyless ? "keyless" : "keyed");
    IMemDataSet ds = MakeRows(5);
    IMemDataView view = CreateDataView(ds, keyless ? mvoUseNoIndex : 0);
    view->AddAllColumns();
    TDataSetList grid;
    grid.SetChangeDelay(0);
    TMemRecord* seen = reinterpret_cast<TMemRecord*>(1);
    grid.OnChange = [&](TDataSetList&, TMemRecord* r) { seen = r; };
    grid.SetDataView(view);
    Show(grid);
    grid.UpdateView(ds->ByInteger(0, 3), false);
    ds->ByInteger(0, 3)->Free();
    // Before the rebuild the row is still there: painting and focus see no record.
    EXPECT_EQ(grid.FocusedLine(), nullptr);
    EXPECT_EQ(grid.Model().index(2, 1).data().toString(), QStringLiteral("*NO RECORD*"));
    grid.viewport()->repaint();
    grid.UpdateView(nullptr, false);
    EXPECT_EQ(grid.RowCount(), 4);
    EXPECT_EQ(grid.FocusedLine(), nullptr);
    EXPECT_EQ(seen, nullptr);  // the focus went away: reported once, with no record
  }
}

TEST_F(DataSetList, TypingStartsAnEditEscapeCancelsEnterStores) {
  IMemDataSet ds = MakeRows(3);
  TDataSetList grid;
  grid.SetEditable(true);
  grid.SetDataView(MakeView(ds));
  Show(grid);
  TMemRecord* rec = ds->ByInteger(0, 2);
  grid.setCurrentIndex(grid.Model().index(1, 2));  // Amount of ID 2 (200 cents)
  grid.setFocus();

  // The key's text is what the keyboard layout made of it (Shift, Caps Lock included).
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* keyText;
    bool opens;
    const char* text;
  } cases[] = {
      {"digit", Qt::Key_7, Qt::NoModifier, "7", true, "7"},
      {"keypad digit", Qt::Key_4, Qt::KeypadModifier, "4", true, "4"},
      {"shifted letter", Qt::Key_A, Qt::ShiftModifier, "A", true, "A"},
      {"letter under Caps Lock", Qt::Key_B, Qt::NoModifier, "B", true, "B"},
      {"letter of another layout", Qt::Key_unknown, Qt::NoModifier, "ж", true, "ж"},
      {"backspace empties", Qt::Key_Backspace, Qt::NoModifier, "\b", true, ""},
      {"delete empties", Qt::Key_Delete, Qt::NoModifier, "", true, ""},
      {"space", Qt::Key_Space, Qt::NoModifier, " ", true, " "},
      {"control letter does not edit", Qt::Key_C, Qt::ControlModifier, "c", false, ""},
      {"punctuation does not edit", Qt::Key_Comma, Qt::NoModifier, ",", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QString::fromUtf8(c.keyText));
    QApplication::sendEvent(&grid, &press);
    QLineEdit* open = OpenEditor(grid);
    ASSERT_EQ(open != nullptr, c.opens);
    if (!open) continue;
    EXPECT_EQ(open->text().toStdString(), c.text);
    EXPECT_TRUE(open->isModified());
    QTest::keyClick(open, Qt::Key_Escape);
    FlushEvents();
    EXPECT_EQ(rec->GetIntField(2), 200);
  }

  QTest::keyClick(&grid, Qt::Key_7);
  QLineEdit* editor = OpenEditor(grid);
  ASSERT_NE(editor, nullptr);
  QTest::keyClick(editor, Qt::Key_Return);
  FlushEvents();
  EXPECT_EQ(rec->GetIntField(2), 7);
  EXPECT_EQ(grid.DataView()->GetRecordState(rec), mrsChanged);
}

TEST_F(DataSetList, RefusedEditLeavesTheFieldAndRaisesNothingIntoQt) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#W:word");
  TMemRecord* rec = ds->AddRecord({1, 5});
  IMemDataView view = CreateDataView(ds);
  view->AddColumn()->Initialize(u"W", 1, 60, cfEditable);
  TDataSetList grid;
  grid.SetEditable(true);
  grid.SetDataView(view);
  EXPECT_FALSE(grid.Model().setData(grid.Model().index(0, 0), QStringLiteral("70000"), Qt::EditRole));
  EXPECT_EQ(rec->GetWordField(1), 5);
  EXPECT_TRUE(grid.Model().setData(grid.Model().index(0, 0), QStringLiteral("9"), Qt::EditRole));
  EXPECT_EQ(rec->GetWordField(1), 9);
}

TEST_F(DataSetList, EditCommittedWhenTheEditorLosesFocus) {
  IMemDataSet ds = MakeRows(3);
  TDataSetList grid;
  grid.SetEditable(true);
  grid.SetDataView(MakeView(ds));
  QLineEdit elsewhere;
  Show(grid);
  elsewhere.show();
  grid.activateWindow();
  grid.setCurrentIndex(grid.Model().index(0, 3));  // Value of ID 1
  grid.setFocus();
  QTest::keyClick(&grid, Qt::Key_9);
  QLineEdit* editor = OpenEditor(grid);
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, QStringLiteral(".5"));
  QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QApplication::sendEvent(editor, &out);
  FlushEvents();
  EXPECT_EQ(ds->ByInteger(0, 1)->GetDoubleField(4), 9.5);
}

// An editor left open while the program moves on (a frame being left by its shortcut, which
// takes no focus) is committed on request; without an open editor nothing happens.
TEST_F(DataSetList, CommitEditStoresTheOpenEditorsText) {
  IMemDataSet ds = MakeRows(3);
  TDataSetList grid;
  grid.SetEditable(true);
  grid.SetDataView(MakeView(ds));
  Show(grid);
  EXPECT_FALSE(grid.CommitEdit());
  grid.setCurrentIndex(grid.Model().index(1, 3));  // Value of ID 2
  grid.setFocus();
  QTest::keyClick(&grid, Qt::Key_4);
  QLineEdit* editor = OpenEditor(grid);
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, QStringLiteral("2"));
  EXPECT_TRUE(grid.CommitEdit());
  EXPECT_EQ(ds->ByInteger(0, 2)->GetDoubleField(4), 42.0);
  FlushEvents();
  EXPECT_EQ(OpenEditor(grid), nullptr);
  EXPECT_FALSE(grid.CommitEdit());
  EXPECT_EQ(ds->ByInteger(0, 2)->GetDoubleField(4), 42.0);
}

TEST_F(DataSetList, ChangeReportsWithDelayAndPendingClicks) {
  IMemDataSet ds = MakeRows(5);
  TDataSetList grid;
  std::vector<std::string> log;
  auto record = [&](const char* what) {
    return [&log, what](TDataSetList&, TMemRecord* r) { log.push_back(std::string(what) + IntToStr(r ? r->GetIntField(0) : 0)); };
  };
  grid.OnChange = record("change");
  grid.OnClick = record("click");
  grid.OnDblClick = record("dbl");
  grid.SetDataView(MakeView(ds));
  Show(grid);
  log.clear();

  // With the 200 ms delay a focus change and a click only mark themselves ...
  const QRect row2 = grid.visualRect(grid.Model().index(1, 0));
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, row2.center());
  EXPECT_TRUE(log.empty());
  // ... and are reported in order, once each, when the change is forced.
  grid.ForceOnChange();
  EXPECT_EQ(log, (std::vector<std::string>{"change2", "click2"}));
  grid.ForceOnChange();
  EXPECT_EQ(log.size(), 3u);  // pending clicks were cleared once reported

  log.clear();
  grid.SetChangeDelay(0);
  const QRect row4 = grid.visualRect(grid.Model().index(3, 0));
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, row4.center());
  EXPECT_EQ(log, (std::vector<std::string>{"change4", "click4"}));

  log.clear();
  EXPECT_TRUE(grid.SelectFirst());
  EXPECT_TRUE(grid.SelectNext());
  EXPECT_EQ(grid.FocusedLine(), ds->ByInteger(0, 2));
  EXPECT_TRUE(grid.SelectLast());
  EXPECT_FALSE(grid.SelectNext());
  EXPECT_TRUE(grid.SelectedNodes().empty());
}

TEST_F(DataSetList, HeaderStateRoundTripsAndRefusesBadTexts) {
  IMemDataSet ds = MakeRows(2);
  TDataSetList grid;
  grid.SetDataView(MakeView(ds));
  Show(grid);
  grid.header()->resizeSection(0, 61);
  grid.header()->moveSection(0, 2);
  grid.ShowViewColumn(4, false);
  const QString state = grid.HeaderState();
  EXPECT_EQ(state.size(), 1 + 9 * 4);
  EXPECT_EQ(state.mid(1, 9), QStringLiteral("000610021"));  // width 61, third position, visible
  EXPECT_TRUE(state.endsWith(QLatin1Char('0')));  // the Value column is hidden

  TDataSetList other;
  other.SetDataView(MakeView(ds));
  EXPECT_TRUE(other.SetHeaderState(state));
  EXPECT_EQ(other.HeaderState(), state);
  EXPECT_FALSE(other.HeaderMenu()->actions().at(3)->isChecked());

  QString duplicate = state;
  duplicate.replace(6, 3, state.mid(15, 3));  // two columns at one position
  const struct {
    const char* name;
    QString text;
  } bad[] = {{"no prefix", QStringLiteral("B") + state.mid(1)},
             {"wrong length", state + QStringLiteral("0")},
             {"positions not a permutation", duplicate}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(other.SetHeaderState(b.text));
    EXPECT_EQ(other.HeaderState(), state);
  }
  QString huge = state;
  huge.replace(1, 5, QStringLiteral("99999"));
  EXPECT_TRUE(other.SetHeaderState(huge));
  EXPECT_LE(other.header()->sectionSize(0), 4000);
}

// Quoted: the separator, a double quote, LF and a lone CR (which a reader takes as a line
// end as well); read back by the program's own parser, every row keeps its cells.
TEST_F(DataSetList, TextExportOfCheckedRows) {
  IMemDataSet ds = MakeRows(6);
  ds->ByInteger(0, 2)->SetUnicodeStringField(1, u"say \"hi\"; now");
  ds->ByInteger(0, 5)->SetUnicodeStringField(1, u"cut\rhere");
  ds->ByInteger(0, 6)->SetUnicodeStringField(1, u"two\nlines");
  for (int id : {2, 3, 5, 6}) ds->ByInteger(0, id)->SetIntField(3, 1);
  ds->ByInteger(0, 4)->SetNull(3);  // mixed rows are not exported
  TDataSetList grid;
  grid.SetCheckBoxField(3);
  grid.SetDataView(MakeView(ds));
  grid.ShowViewColumn(4, false);
  const QString text = grid.ExportText(QLatin1Char(';'));
  EXPECT_EQ(text.toStdString(),
            "ID;Name;Amount\r\n2;\"say \"\"hi\"\"; now\";2.00\r\n3;row 3;3.00\r\n"
            "5;\"cut\rhere\";5.00\r\n6;\"two\nlines\";6.00\r\n");
  const QByteArray utf8 = text.toUtf8();
  TCSVParser parser;
  parser.SetFieldSeparator(TCSVCharSet::Of(";"));
  parser.SetLineSeparator(TCSVCharSet::Of("\r\n"));
  parser.SetQuotes(TCSVCharSet::Of("\""));
  parser.SetMemory(utf8.constData(), std::size_t(utf8.size()));
  parser.Open();
  std::vector<std::vector<std::string>> rows;
  while (!parser.ReadLine()) {
    rows.emplace_back();
    for (int i = 0; i < parser.FieldCount(); ++i) rows.back().push_back(parser.GetFieldA(i).str());
  }
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(rows[3][1], "cut\rhere");
  EXPECT_EQ(rows[4][1], "two\nlines");
}

TEST_F(DataSetList, ScreenshotWithStripesStatesCheckBoxesAndAnEditor) {
  IMemDataSet ds = MakeRows(8);
  ds->ByInteger(0, 2)->SetIntField(3, 1);
  ds->ByInteger(0, 5)->SetNull(3);
  IMemDataView view = MakeView(ds);
  view->SetRecordState(TMemViewKey(int64_t(3)), mrsChanged);
  view->SetRecordState(TMemViewKey(int64_t(4)), mrsAdded);
  view->SetRecordState(TMemViewKey(int64_t(6)), mrsDeleted);
  view->SetRecordState(TMemViewKey(int64_t(7)), mrsConflict);
  TDataSetList grid;
  grid.SetEditable(true);
  grid.SetCheckBoxField(3);
  grid.SetCheckBoxInHeader(true);
  grid.SetStripeColors({RGBColor(255, 255, 255), RGBColor(235, 242, 250)}, RGBColor(220, 220, 220));
  grid.SetDataView(view);
  Show(grid, 420, 230);
  grid.setCurrentIndex(grid.Model().index(7, 2));
  grid.setFocus();
  QTest::keyClick(&grid, Qt::Key_4);
  FlushEvents();
  EXPECT_TRUE(MatchesGolden(Screenshot(grid), QStringLiteral("grid-states")));
}

}  // namespace
}  // namespace kvt::test
