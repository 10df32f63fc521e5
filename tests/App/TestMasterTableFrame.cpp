// The users frame on a temporary embedded database, driven as a user drives it: users added,
// typed into and retired; writes the database refuses (a trigger of another desk's making,
// a row another desk removed) shown with the stored rows; names as long as the columns hold;
// the frame in the main window, which keeps a name still being typed; screenshots in English
// and German.

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "App/AppTestSupport.h"
#include "App/UnitAbout.h"
#include "App/UnitAppErrors.h"
#include "App/UnitMain.h"
#include "App/UnitMasterTableFrame.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitDI4720Database.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitDataSetListInternal.h"
#include "Visual/UnitDataSetListModel.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt::test {
namespace {

// Grid sections of the frame.
constexpr int EmployeeIDColumn = 0, FirstNameColumn = 1, LastNameColumn = 2, PrivilegeColumn = 3;

class UsersFrame : public TAppTest {
protected:
  static void SetUpTestSuite() {
    EnsureAppTestEnvironment([](int& argc, char** argv) -> QApplication* { return new TKvtApplication(argc, argv); });
    TestRoot();  // the engine's private lock directory, before its first use
  }

  void SetUp() override {
    ResetRecordedUI();
    ResetTranslations();
    FDir = std::make_unique<TTempDirectory>(TestRoot(), "users");
    FStore = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{Database(), {}, {}});
    FStore->OpenDB();
    FStore->RegisterEvent("USER", FEvents.Handler());
  }
  void TearDown() override { SetTranslationLanguage(QStringLiteral("enEN")); }

  std::string Database() const { return (FDir->Path() / "KVT.fdb").string(); }
  TFrameContext Context() const { return {FStore.get(), nullptr, nullptr, nullptr, nullptr}; }

  // A user as another program stores it; returns its ID.
  int32_t StoreUser(const char* First, const char* Last, const char* EmployeeID, int Privilege = 0) {
    IMemDataSet users = FStore->UserList();
    const int32_t id = FStore->GetNextID();
    FStore->UserInsert(users->AddRecord({id, First, Last, EmployeeID, Privilege}));
    return id;
  }

  // Statements of another desk on the same database, through a connection of its own.
  void OtherDesk(std::initializer_list<std::string_view> Statements) const {
    TDBConnectParams params;
    params.DatabaseName = Database();
    TDBDatabase db(params);
    db.Attach();
    TDBTransaction transaction(db);
    for (std::string_view sql : Statements) {
      ExecuteSQL(transaction, sql);
      transaction.Commit();
    }
    db.Detach();
  }
  // From now on the database refuses every new or changed user.
  void LockUsers() const {
    OtherDesk({"CREATE EXCEPTION USERS_LOCKED 'The users are locked.'",
               "CREATE TRIGGER USERS_LOCK FOR USERS BEFORE INSERT OR UPDATE AS BEGIN EXCEPTION USERS_LOCKED; END"});
  }

  // The stored user with this ID (null when there is none).
  TMemRecord* Stored(int32_t ID) {
    FStoredUsers = FStore->UserList();
    return FStoredUsers->ByInteger(FStoredUsers->GetPrimaryKeyIndex(), ID);
  }
  std::string StoredText(int32_t ID, const char* Field) {
    TMemRecord* rec = Stored(ID);
    return rec && !rec->GetNullN(Field) ? rec->GetUtf8FieldNC(Field) : std::string("<null>");
  }

  static void Show(TfraMasterTables& Frame) {
    Frame.resize(900, 560);
    Frame.show();
    Frame.activateWindow();
    FlushEvents();
  }
  // The texts of a column, top to bottom.
  static QStringList Column(TfraMasterTables& Frame, int Section) {
    QStringList texts;
    for (int row = 0; row < Frame.Grid()->RowCount(); ++row)
      texts << Frame.Grid()->Model().index(row, Section).data().toString();
    return texts;
  }
  static int32_t FocusedID(TfraMasterTables& Frame) {
    TMemRecord* rec = Frame.Grid()->FocusedLine();
    return rec ? rec->GetIntField(0) : -1;
  }
  static void Focus(TfraMasterTables& Frame, int Row, int Section = FirstNameColumn) {
    Frame.Grid()->setCurrentIndex(Frame.Grid()->Model().index(Row, Section));
  }
  // Double-clicks the cell, as a user starts an edit; the edit box then open, or null.
  static QLineEdit* EditCell(TfraMasterTables& Frame, int Row, int Section) {
    TDataSetList& grid = *Frame.Grid();
    const QModelIndex cell = grid.Model().index(Row, Section);
    grid.setCurrentIndex(cell);
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(cell).center());
    auto* editor = qobject_cast<QLineEdit*>(static_cast<TDataSetListDelegate*>(grid.itemDelegate())->ActiveEditor());
    return editor && editor->isVisible() ? editor : nullptr;
  }
  // Types Text over the cell's content and presses Enter.
  static void Type(TfraMasterTables& Frame, int Row, int Section, const QString& Text) {
    QLineEdit* editor = EditCell(Frame, Row, Section);
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, Text);
    QTest::keyClick(editor, Qt::Key_Return);
    FlushEvents();
  }

  std::unique_ptr<TTempDirectory> FDir;
  std::unique_ptr<TMSDatabase4720> FStore;
  std::vector<std::string> FEventLog;
  TEventRecorder FEvents{"users", FEventLog};
  IMemDataSet FStoredUsers;
};

TEST_F(UsersFrame, ListsTheActiveUsersWithTheirColumns) {
  StoreUser("Anna", "Berg", "E-100", 1);
  const int32_t retired = StoreUser("Bert", "Cole", "E-200");
  StoreUser("Jürgen", "Dahl", "E-300");
  OtherDesk({"update USERS set STATE = 1 where ID = " + std::to_string(retired)});
  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  EXPECT_EQ(Column(frame, FirstNameColumn), (QStringList{"Anna", "Jürgen"}));
  EXPECT_EQ(Column(frame, EmployeeIDColumn), (QStringList{"E-100", "E-300"}));
  EXPECT_EQ(frame.Users()->GetRecordCount(), 3);  // the retired one is read, not shown
  QStringList captions;
  for (int c = 0; c < frame.Grid()->Model().columnCount(); ++c)
    captions << frame.Grid()->Model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  EXPECT_EQ(captions, (QStringList{"Employee ID", "First name", "Last name", "Privilege"}));
  // The privilege starts hidden and reads as the store's list says, in the user's language.
  EXPECT_TRUE(frame.Grid()->header()->isSectionHidden(PrivilegeColumn));
  EXPECT_EQ(Column(frame, PrivilegeColumn), (QStringList{"Administrator", "Default"}));
  // Shown from the header menu, it is edited with a drop-down that stores the identifier.
  frame.Grid()->ShowViewColumn(PrivilegeColumn, true);
  FlushEvents();
  const QModelIndex cell = frame.Grid()->Model().index(1, PrivilegeColumn);
  frame.Grid()->setCurrentIndex(cell);
  QTest::mouseDClick(frame.Grid()->viewport(), Qt::LeftButton, {}, frame.Grid()->visualRect(cell).center());
  auto* choice = qobject_cast<QComboBox*>(static_cast<TDataSetListDelegate*>(frame.Grid()->itemDelegate())->ActiveEditor());
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->currentText(), QStringLiteral("Default"));
  choice->setCurrentIndex(choice->findText(QStringLiteral("Administrator")));
  QTest::keyClick(choice, Qt::Key_Return);
  FlushEvents();
  EXPECT_EQ(StoredText(frame.Users()->Last()->GetIntField(0), "PRIVILEGE"), "1");
  EXPECT_EQ(Column(frame, PrivilegeColumn), (QStringList{"Administrator", "Administrator"}));
}

// Delete can be pressed exactly while a row has the focus.
TEST_F(UsersFrame, DeleteFollowsTheFocus) {
  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  EXPECT_TRUE(frame.btnAdd()->Enabled());
  EXPECT_FALSE(frame.btnDelete()->Enabled());  // no users, no focus
  frame.DoAdd();
  EXPECT_TRUE(frame.btnDelete()->Enabled());
  frame.DoAdd();
  Focus(frame, 0);
  EXPECT_TRUE(frame.btnDelete()->Enabled());
  frame.DoDelete();
  frame.DoDelete();
  EXPECT_EQ(frame.Grid()->RowCount(), 0);
  EXPECT_FALSE(frame.btnDelete()->Enabled());
}

// A user reaches the database with the first edit, and each later edit updates it; a user
// added and left alone is never stored.
TEST_F(UsersFrame, AnAddedUserIsStoredWithItsFirstEdit) {
  {
    TfraMasterTables frame(nullptr, Context());
    Show(frame);
    frame.DoAdd();
    EXPECT_EQ(frame.Grid()->RowCount(), 1);
    EXPECT_TRUE(frame.btnDelete()->Enabled());
  }
  EXPECT_EQ(FStore->UserList()->GetRecordCount(), 0);
  EXPECT_TRUE(FEventLog.empty());

  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  frame.DoAdd();
  const int32_t id = FocusedID(frame);
  ASSERT_GT(id, 0);
  Type(frame, 0, FirstNameColumn, QStringLiteral("Anna"));
  EXPECT_EQ(StoredText(id, "FIRSTNAME"), "Anna");
  EXPECT_EQ(StoredText(id, "LASTNAME"), "<null>");
  EXPECT_EQ(StoredText(id, "STATE"), "<null>");  // active
  Type(frame, 0, LastNameColumn, QStringLiteral("Øster"));
  Type(frame, 0, EmployeeIDColumn, QStringLiteral("E-7"));
  EXPECT_EQ(StoredText(id, "LASTNAME"), "Øster");
  EXPECT_EQ(StoredText(id, "EMPLOYEEID"), "E-7");
  EXPECT_EQ(StoredText(id, "FIRSTNAME"), "Anna");
  EXPECT_EQ(FEventLog, (std::vector<std::string>{"users:USER.INSERT", "users:USER.UPDATE", "users:USER.UPDATE"}));
  EXPECT_EQ(FStore->UserList()->GetRecordCount(), 1);
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
}

// Delete asks with the first name; Yes retires the user (STATE 1) and keeps the row, so the
// counts that name it still do; No changes nothing; a user never stored is only dropped.
TEST_F(UsersFrame, DeleteAsksAndRetiresTheUser) {
  const int32_t anna = StoreUser("Anna", "Berg", "E-100");
  const int32_t bert = StoreUser("Bert", "Cole", "E-200");
  const int32_t cleo = StoreUser("", "Dahl", "E-300");
  FEventLog.clear();
  TfraMasterTables frame(nullptr, Context());
  Show(frame);

  Focus(frame, 1);
  RecordedUI().FConfirmAnswers = {false};
  frame.DoDelete();
  EXPECT_EQ(RecordedUI().FMessages, QStringList{QStringLiteral("Are you sure you want to delete Bert")});
  EXPECT_EQ(StoredText(bert, "STATE"), "<null>");
  EXPECT_EQ(frame.Grid()->RowCount(), 3);

  RecordedUI().FConfirmAnswers = {true};
  frame.DoDelete();
  EXPECT_EQ(StoredText(bert, "STATE"), "1");
  EXPECT_EQ(StoredText(bert, "FIRSTNAME"), "Bert");  // the row stays for the counts that name it
  EXPECT_EQ(Column(frame, FirstNameColumn), (QStringList{"Anna", ""}));
  EXPECT_EQ(FocusedID(frame), cleo);  // the next user took its place
  EXPECT_EQ(FEventLog, std::vector<std::string>{"users:USER.UPDATE"});

  // An empty first name asks with nothing after "delete ".
  RecordedUI().FMessages.clear();
  frame.DoDelete();
  EXPECT_EQ(RecordedUI().FMessages, QStringList{QStringLiteral("Are you sure you want to delete ")});
  EXPECT_EQ(FocusedID(frame), anna);  // the last row's place is taken by the one above

  // Never stored: no write, no error, the row goes.
  frame.DoAdd();
  const int32_t added = FocusedID(frame);
  frame.DoDelete();
  EXPECT_EQ(frame.Grid()->RowCount(), 1);
  EXPECT_EQ(Stored(added), nullptr);
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
  EXPECT_EQ(FEventLog.size(), 2u);

  // Opened again, the frame lists the one user left; the store still has all three.
  TfraMasterTables again(nullptr, Context());
  EXPECT_EQ(Column(again, FirstNameColumn), QStringList{QStringLiteral("Anna")});
  EXPECT_EQ(FStore->UserList()->GetRecordCount(), 3);
}

TEST_F(UsersFrame, TheQuestionSpeaksTheUsersLanguage) {
  StoreUser("Renée", "Berg", "E-100");
  SetTranslationLanguage(QStringLiteral("deDE"));
  TfraMasterTables frame(nullptr, Context());
  Focus(frame, 0);
  RecordedUI().FConfirmAnswers = {false};
  frame.DoDelete();
  EXPECT_EQ(RecordedUI().FMessages, QStringList{QStringLiteral("Möchten Sie wirklich löschen: Renée")});
}

// Another desk removed the user meanwhile: the store's refusal is shown and the list shows
// what the database holds now.
TEST_F(UsersFrame, DeletingAUserAnotherDeskRemovedShowsTheStoredRows) {
  const int32_t anna = StoreUser("Anna", "Berg", "E-100");
  const int32_t bert = StoreUser("Bert", "Cole", "E-200");
  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  OtherDesk({"delete from USERS where ID = " + std::to_string(anna)});
  Focus(frame, 0);
  frame.DoDelete();
  EXPECT_EQ(RecordedUI().FErrors,
            QStringList{QStringLiteral("Nothing was updated: table USERS has no row with ID %1.").arg(anna)});
  EXPECT_EQ(Column(frame, FirstNameColumn), QStringList{QStringLiteral("Bert")});
  EXPECT_EQ(StoredText(bert, "STATE"), "<null>");
  EXPECT_FALSE(frame.btnDelete()->Enabled());
}

// A write the database refuses is shown, and the row shows the stored values again, not the
// ones typed; a user never stored shows its empty row and is inserted once writes work.
TEST_F(UsersFrame, ARefusedEditShowsTheErrorAndTheStoredRow) {
  const int32_t anna = StoreUser("Anna", "Berg", "E-100");
  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  frame.DoAdd();
  const int32_t added = FocusedID(frame);
  LockUsers();

  Type(frame, 0, FirstNameColumn, QStringLiteral("Hanna"));
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_TRUE(RecordedUI().FErrors[0].contains(QStringLiteral("The users are locked."))) << RecordedUI().FErrors[0].toStdString();
  EXPECT_EQ(Column(frame, FirstNameColumn), (QStringList{"Anna", ""}));
  Type(frame, 1, LastNameColumn, QStringLiteral("Neu"));
  EXPECT_EQ(RecordedUI().FErrors.size(), 2);
  EXPECT_EQ(Column(frame, LastNameColumn), (QStringList{"Berg", ""}));
  EXPECT_EQ(StoredText(anna, "FIRSTNAME"), "Anna");
  EXPECT_EQ(Stored(added), nullptr);

  OtherDesk({"DROP TRIGGER USERS_LOCK"});
  Type(frame, 1, LastNameColumn, QStringLiteral("Neu"));
  EXPECT_EQ(StoredText(added, "LASTNAME"), "Neu");
  EXPECT_EQ(StoredText(added, "FIRSTNAME"), "<null>");
  Type(frame, 0, FirstNameColumn, QStringLiteral("Hanna"));
  EXPECT_EQ(StoredText(anna, "FIRSTNAME"), "Hanna");
  EXPECT_EQ(RecordedUI().FErrors.size(), 2);
}

// The edit boxes take what the columns hold: 80 characters, counted as the database counts
// them, multi-byte ones too.
TEST_F(UsersFrame, ANameLongerThanItsColumnCannotBeTyped) {
  StoreUser("Anna", "Berg", "E-100");
  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  const int32_t id = frame.Users()->First()->GetIntField(0);
  for (const int section : {EmployeeIDColumn, FirstNameColumn, LastNameColumn}) {
    SCOPED_TRACE(section);
    QLineEdit* editor = EditCell(frame, 0, section);
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    for (int i = 0; i < 81; ++i) QTest::sendKeyEvent(QTest::Click, editor, Qt::Key_unknown, QStringLiteral("ä"), {});
    EXPECT_EQ(editor->text().size(), 80);
    QTest::keyClick(editor, Qt::Key_Return);
    FlushEvents();
  }
  const std::string eighty = QString(80, QChar(u'ä')).toStdString();
  EXPECT_EQ(StoredText(id, "FIRSTNAME"), eighty);
  EXPECT_EQ(StoredText(id, "LASTNAME"), eighty);
  EXPECT_EQ(StoredText(id, "EMPLOYEEID"), eighty);
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
}

// Leaving the frame stores a name still being typed; when that write is refused the user is
// told and the frame stays, showing the stored row.
TEST_F(UsersFrame, IsBusyStoresTheNameBeingTyped) {
  const int32_t anna = StoreUser("Anna", "Berg", "E-100");
  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  EXPECT_FALSE(frame.IsBusy());  // no editor open
  QLineEdit* editor = EditCell(frame, 0, FirstNameColumn);
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("Hanna"));
  EXPECT_FALSE(frame.IsBusy());
  EXPECT_EQ(StoredText(anna, "FIRSTNAME"), "Hanna");

  LockUsers();
  editor = EditCell(frame, 0, LastNameColumn);
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("Nord"));
  EXPECT_TRUE(frame.IsBusy());
  EXPECT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_EQ(Column(frame, LastNameColumn), QStringList{QStringLiteral("Berg")});
  EXPECT_FALSE(frame.IsBusy());  // told once; the stored row is on screen
}

// In the main window: third on the bar, in the Edit menu; a name typed and not yet entered is
// stored when the user goes to another frame, and a refused one keeps the frame.
TEST_F(UsersFrame, TheMainWindowKeepsANameBeingTyped) {
  const int32_t anna = StoreUser("Anna", "Berg", "E-100");
  TSettings settings(QString::fromStdString((FDir->Path() / "4.ini").string()));
  settings.FRegion = 1;
  TMainWindowContext context;
  context.Store = FStore.get();
  context.Settings = &settings;
  context.FetchLists = false;
  TfrmMain window(context);
  window.show();
  QStringList captions;
  for (int i = 0; i < window.Bar()->GetItemCount(); ++i) captions << window.Bar()->GetItem(i).AccessibleName();
  ASSERT_GE(captions.size(), 3);
  EXPECT_EQ(captions.indexOf(QStringLiteral("Users")) + 1, captions.indexOf(QStringLiteral("Settings")));
  auto* users = window.findChild<QAction*>(QStringLiteral("miUsers"));
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->text(), QStringLiteral("&Users"));
  EXPECT_TRUE(window.findChild<QMenu*>(QStringLiteral("miEdit"))->actions().contains(users));

  users->trigger();
  auto* frame = dynamic_cast<TfraMasterTables*>(window.ActiveFrame());
  ASSERT_NE(frame, nullptr);
  FlushEvents();
  QLineEdit* editor = EditCell(*frame, 0, FirstNameColumn);
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("Hanna"));
  window.findChild<QAction*>(QStringLiteral("miAbout"))->trigger();
  EXPECT_NE(dynamic_cast<TfraAbout*>(window.ActiveFrame()), nullptr);
  EXPECT_EQ(StoredText(anna, "FIRSTNAME"), "Hanna");

  users->trigger();
  frame = dynamic_cast<TfraMasterTables*>(window.ActiveFrame());
  ASSERT_NE(frame, nullptr);
  FlushEvents();
  LockUsers();
  editor = EditCell(*frame, 0, FirstNameColumn);
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("Ina"));
  window.findChild<QAction*>(QStringLiteral("miAbout"))->trigger();
  EXPECT_EQ(window.ActiveFrame(), frame);
  EXPECT_EQ(RecordedUI().FBeeps, 1);
  EXPECT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_EQ(Column(*frame, FirstNameColumn), QStringList{QStringLiteral("Hanna")});
}

// Tab goes from the list to Add and Delete; Enter on a bar button presses it.
TEST_F(UsersFrame, TabGoesFromTheListToItsCommands) {
  StoreUser("Anna", "Berg", "E-100");
  TfraMasterTables frame(nullptr, Context());
  Show(frame);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
  Focus(frame, 0);
  frame.Grid()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(frame.Grid(), Qt::Key_Tab);
  auto* bar = dynamic_cast<TModernBar*>(QApplication::focusWidget());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->FocusItem()->AccessibleName(), QStringLiteral("Add"));
  QTest::keyClick(bar, Qt::Key_Tab);
  EXPECT_EQ(bar->FocusItem()->AccessibleName(), QStringLiteral("Delete"));
  QTest::keyClick(bar, Qt::Key_Return);
  EXPECT_EQ(RecordedUI().FMessages, QStringList{QStringLiteral("Are you sure you want to delete Anna")});
}

TEST_F(UsersFrame, Screenshots) {
  StoreUser("Anna", "Berg", "E-100", 1);
  StoreUser("Jürgen", "Dahl", "E-300");
  const int32_t retired = StoreUser("Bert", "Cole", "E-200");
  StoreUser("Margaretha", "van der Heijden-Oosterhuis", "NL-2291");
  OtherDesk({"update USERS set STATE = 1 where ID = " + std::to_string(retired)});
  for (const char* language : {"enEN", "deDE"}) {
    SCOPED_TRACE(language);
    SetTranslationLanguage(QString::fromLatin1(language));
    TfraMasterTables frame(nullptr, Context());
    Show(frame);
    Focus(frame, 1);
    FlushEvents();
    EXPECT_TRUE(MatchesGolden(Screenshot(frame), QStringLiteral("app-users-%1").arg(QLatin1String(language))));
  }
}

}  // namespace
}  // namespace kvt::test
