// The export options dialog: its choices kept across a restart when the user exports and
// never on Cancel, what it answers for each choice, the files it writes (exact bytes in an
// encoding, a workbook read by openpyxl), a grid's checked rows as export rows, and
// screenshots in English and German.

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "App/AppTestSupport.h"
#include "App/UnitExportCSVOptions.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "PDF/PDFTestSupport.h"
#include "Visual/UnitDataSetList.h"

namespace kvt::test {
namespace {

// Reads the raw bytes with no newline translation, so the expected "\r\n" endings are compared
// exactly. A missing file gives an empty string.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the file's bytes, or an empty array when it cannot be opened; comparing two snapshots
// shows whether the settings file was rewritten.
QByteArray FileBytes(const QString& Path) {
  QFile file(Path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fixture loads the settings from the ini file as a start-up would and sets the language to
// English, so translated titles and messages compare against English text.
class ExportOptionsTest : public TFrameTest {
protected:
  void SetUp() override {
    TFrameTest::SetUp();
    FSettings = Settings();
    UseLanguage("enEN");
  }
  QString Ini() const { return FDir.path() + QStringLiteral("/4.ini"); }
  // The settings as the program reads them at start-up.
  std::unique_ptr<TSettings> Settings() const {
    auto settings = std::make_unique<TSettings>(Ini());
    settings->Load();
    return settings;
  }

  // Answers the next modal dialog: Fill sets its controls, then it closes with Result.
  static void AnswerDialog(std::function<void(TfrmExportCSVOptions&)> Fill, int Result = QDialog::Accepted) {
    // The handler is queued in the recorded UI and consumed by the next modal dialog. The
    // reference dynamic_cast throws std::bad_cast if that dialog is not the export options dialog.
    RecordedUI().FDialogHandlers << [Fill = std::move(Fill), Result](QDialog& Dialog) {
      Fill(dynamic_cast<TfrmExportCSVOptions&>(Dialog));
      return Result;
    };
  }
  // A gtest ASSERT inside a helper returns only from the helper, so a job that never finishes
  // fails the test without stopping the calling test body.
  static void Await(const TJob<void>& Job) { ASSERT_TRUE(RunEventsUntil([&] { return !Job.Running(); })); }
};

TEST_F(ExportOptionsTest, ChoicesSurviveARestartAndCancelStoresNothing) {
  {
    TfrmExportCSVOptions dialog(nullptr, Context());
    // With an empty settings file, both lists start at their first entries and the header is off.
    EXPECT_EQ(dialog.cbDelimiter->currentIndex(), 0) << "a first start: the first entries";
    EXPECT_EQ(dialog.cbEncoding->currentIndex(), 0);
    EXPECT_FALSE(dialog.cbHeader->isChecked());
    AnswerDialog([](TfrmExportCSVOptions& D) {
      D.SetFileFormat(TExportFileFormat::CSV);
      D.SetSeparator(u'|');
      D.SetEncoding("KOI8-R");
      D.SetHeader(QStringLiteral("Till 3\nEvening"));
      D.SetFooter(QStringLiteral("End"));
    });
    // Execute returns true when the dialog is accepted, and that is when its choices are stored.
    EXPECT_TRUE(dialog.Execute());
  }
  // No message means the settings were written without error.
  EXPECT_TRUE(RecordedUI().FMessages.isEmpty()) << RecordedUI().FMessages.join(QLatin1Char('\n')).toStdString();
  // A snapshot of the stored file, compared after the cancelled dialog below.
  const QByteArray saved = FileBytes(Ini());

  FSettings = Settings();  // the program starts again
  {
    TfrmExportCSVOptions dialog(nullptr, Context());
    EXPECT_EQ(dialog.GetSeparator(), u'|');
    EXPECT_EQ(dialog.GetEncoding(), "KOI8-R");
    EXPECT_TRUE(dialog.cbHeader->isChecked());
    // The header's lines end in "\r\n", and a trailing "\r\n" is added even though the typed text
    // had none.
    EXPECT_EQ(dialog.GetHeader(), "Till 3\r\nEvening\r\n");
    EXPECT_EQ(dialog.GetFooter(), "End");
    EXPECT_TRUE(dialog.rbAll->isChecked());
    // Cancel: whatever was changed stays out of the settings and the file.
    AnswerDialog(
        [](TfrmExportCSVOptions& D) {
          D.SetSeparator(u'\t');
          D.cbHeader->setChecked(false);
        },
        QDialog::Rejected);
    EXPECT_FALSE(dialog.Execute());
  }
  // Cancel left the file byte for byte as it was.
  EXPECT_EQ(FileBytes(Ini()), saved);
  EXPECT_EQ(FSettings->GetSettingI(QStringLiteral("ExportCSV.cbDelimiter")), 3);
  EXPECT_EQ(FSettings->GetSettingS(QStringLiteral("ExportCSV.edDelimiter")), QStringLiteral("|"));
  EXPECT_EQ(FSettings->GetSettingI(QStringLiteral("ExportCSV.cbEncoding")), 6);
}

TEST_F(ExportOptionsTest, SettingsThatCannotBeWrittenAreTold) {
  // A plain file named "blocked" takes the folder's place, so "blocked/4.ini" cannot be written.
  QFile(FDir.path() + QStringLiteral("/blocked")).open(QIODevice::WriteOnly);  // a file where the folder should be
  TSettings unwritable(FDir.path() + QStringLiteral("/blocked/4.ini"));
  TfrmExportCSVOptions dialog(nullptr, {nullptr, nullptr, nullptr, nullptr, &unwritable});
  AnswerDialog([](TfrmExportCSVOptions&) {});
  EXPECT_TRUE(dialog.Execute()) << "the export goes on";
  // The failure is reported in exactly one message, and it does not stop the export.
  EXPECT_EQ(RecordedUI().FMessages, QStringList{TranslateText(QStringLiteral("Settings_NotSaved"))});
}

TEST_F(ExportOptionsTest, AnswersForEachChoice) {
  TfrmExportCSVOptions dialog(nullptr, Context());
  const struct {
    int Index;
    const char* Custom;
    char16_t Separator;
  } delimiters[] = {{0, "", u'\t'}, {1, "", u','}, {2, "", u';'}, {3, "|", u'|'}, {3, "", u';'}};
  for (const auto& d : delimiters) {
    dialog.cbDelimiter->setCurrentIndex(d.Index);
    dialog.edDelimiter->setText(QString::fromLatin1(d.Custom));
    EXPECT_EQ(dialog.GetSeparator(), d.Separator) << d.Index << " '" << d.Custom << "'";
  }
  // Each separator round-trips. '#' is not a list entry, so it goes through the custom entry, and
  // index 3 remains after the loop.
  for (const char16_t separator : {u'\t', u',', u';', u'#'}) {
    dialog.SetSeparator(separator);
    EXPECT_EQ(dialog.GetSeparator(), separator);
  }
  EXPECT_EQ(dialog.cbDelimiter->currentIndex(), 3);

  dialog.SetEncoding("Windows-1253");
  EXPECT_EQ(dialog.cbEncoding->currentIndex(), 5);
  // An encoding that is not in the list is answered as "Unicode".
  dialog.SetEncoding("UTF-7");
  EXPECT_EQ(dialog.GetEncoding(), "Unicode");

  // Only a text file has a delimiter and an encoding; the custom one has its field.
  dialog.show();
  dialog.SetFileFormat(TExportFileFormat::Excel);
  EXPECT_FALSE(dialog.cbDelimiter->isVisible() || dialog.cbEncoding->isVisible() || dialog.lblEncoding->isVisible());
  dialog.SetFileFormat(TExportFileFormat::CSV);
  EXPECT_TRUE(dialog.cbDelimiter->isVisible() && dialog.cbEncoding->isVisible() && dialog.edDelimiter->isVisible());
  dialog.SetSeparator(u';');
  // ';' is a list entry, so the custom field hides again.
  EXPECT_FALSE(dialog.edDelimiter->isVisible());

  // A header always ends its line; the footer is written as typed.
  dialog.SetHeader(QStringLiteral("Cash office\n"));
  EXPECT_EQ(dialog.GetHeader(), "Cash office\r\n");
  dialog.SetFooter(QStringLiteral("a\nb"));
  EXPECT_EQ(dialog.GetFooter(), "a\r\nb");
  // An unchecked footer yields an empty footer and disables its text field.
  dialog.cbFooter->setChecked(false);
  EXPECT_EQ(dialog.GetFooter(), "");
  EXPECT_FALSE(dialog.mmFooter->isEnabled());

  const struct {
    QRadioButton* Button;
    bool Totals, Details;
  } contents[] = {{dialog.rbAll, true, true}, {dialog.rbTotals, true, false}, {dialog.rbDetails, false, true}};
  // GetByIndex(0) follows the totals, GetByIndex(1) follows the details, and GetByIndex(2) is true
  // for every content choice.
  for (const auto& c : contents) {
    c.Button->setChecked(true);
    EXPECT_EQ(dialog.GetByIndex(0), c.Totals);
    EXPECT_EQ(dialog.GetByIndex(1), c.Details);
    EXPECT_TRUE(dialog.GetByIndex(2));
  }
  // Fixed content forces "all" and disables the other content choices.
  dialog.SetFixedContent(true);
  EXPECT_TRUE(dialog.GetFixedContent());
  EXPECT_TRUE(dialog.rbAll->isChecked());
  EXPECT_FALSE(dialog.rbDetails->isEnabled());
  dialog.SetFixedContent(false);
  EXPECT_FALSE(dialog.GetFixedContent());
}

// A header row, then cells that test quoting and conversion: a euro sign, a separator inside text,
// a leading zero, a decimal comma and embedded quotes.
const std::vector<TExportRow> Rows = {
    {{"CURRENCY"}, {"TOTAL"}, {"COMMENT"}},
    {{"EUR"}, {"12"}, {"10 € in coins; a;b"}},
    {{"0012"}, {"12,5"}, {"say \"hi\""}},
};

// A field is quoted only when it holds the chosen separator or a quote, and its quotes are
// doubled. With ',' the "12,5" field is quoted while "a;b" is not. KOI8-R cannot hold the euro
// sign and writes '?'. The footer gets no line end.
TEST_F(ExportOptionsTest, WritesTheRowsInTheChosenEncoding) {
  const struct {
    const char* Encoding;
    char16_t Separator;
    std::string Bytes;
  } cases[] = {
      {"UTF-8", u';',
       "Head\r\nCURRENCY;TOTAL;COMMENT\r\nEUR;12;\"10 \xE2\x82\xAC in coins; a;b\"\r\n0012;12,5;\"say \"\"hi\"\"\"\r\nEnd"},
      {"KOI8-R", u',',
       "Head\r\nCURRENCY,TOTAL,COMMENT\r\nEUR,12,10 ? in coins; a;b\r\n0012,\"12,5\",\"say \"\"hi\"\"\"\r\nEnd"},
      {"ISO-8859-15", u'\t',
       "Head\r\nCURRENCY\tTOTAL\tCOMMENT\r\nEUR\t12\t10 \xA4 in coins; a;b\r\n0012\t12,5\t\"say \"\"hi\"\"\"\r\nEnd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Encoding);
    TfrmExportCSVOptions dialog(nullptr, Context());
    dialog.SetFileFormat(TExportFileFormat::CSV);
    dialog.SetSeparator(c.Separator);
    dialog.SetEncoding(c.Encoding);
    dialog.SetHeader(QStringLiteral("Head"));
    dialog.SetFooter(QStringLiteral("End"));
    const std::string file = Path("rows.csv");
    // The queued answer fills in the next save-file dialog.
    RecordedUI().FFileAnswers << QString::fromStdString(file);
    Await(dialog.SaveToFile(Rows));
    EXPECT_EQ(ReadFile(file), c.Bytes);
    EXPECT_EQ(RecordedUI().FFileChoices.last().Filters, (QStringList{"CSV files (*.csv)", "All files (*)"}));
  }
  // UTF-16 little-endian without a byte-order mark.
  TfrmExportCSVOptions dialog(nullptr, Context());
  dialog.SetFileFormat(TExportFileFormat::CSV);
  dialog.SetEncoding("Unicode");
  RecordedUI().FFileAnswers << QString::fromStdString(Path("utf16.csv"));
  // Even with no header or footer, the single row ends in "\r\n". U+20AC becomes the bytes AC 20,
  // followed by CR and LF as 16-bit units.
  Await(dialog.SaveToFile({{{"€"}}}));
  EXPECT_EQ(ReadFile(Path("utf16.csv")), std::string("\xAC\x20\r\0\n\0", 6));
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
}

// Only plain numbers become number cells, with the locale's decimal comma.
TEST_F(ExportOptionsTest, WorkbookCellsAsOpenpyxlReadsThem) {
  {
    // A German locale for this block only, so "12,5" reads as the number 12.5.
    const TLocaleEnvironment locale("de_DE.UTF-8");
    TfrmExportCSVOptions dialog(nullptr, Context());
    dialog.SetFileFormat(TExportFileFormat::Excel);
    // A workbook has no header, so this text must not appear among the cells.
    dialog.SetHeader(QStringLiteral("not in a workbook"));
    const std::string file = Path("rows.xlsx");
    RecordedUI().FFileAnswers << QString::fromStdString(file);
    Await(dialog.SaveToFile(Rows));
    // The script reads the saved workbook with openpyxl and prints each cell's place, type and
    // value, one per line.
    const auto cells = RunTool("PYTHONIOENCODING=utf-8 /usr/bin/python3 " KVT_SOURCE_DIR
                               "/tests/DataSet/Archive/xlsx_cells.py " + file);
    ASSERT_EQ(cells.Status, 0) << cells.Output;
    // "12" becomes an int and "12,5" a float, while "0012" stays text because of its leading zero.
    EXPECT_EQ(cells.Output,
              "Data!A1 str 'CURRENCY'\nData!B1 str 'TOTAL'\nData!C1 str 'COMMENT'\n"
              "Data!A2 str 'EUR'\nData!B2 int 12\nData!C2 str '10 € in coins; a;b'\n"
              "Data!A3 str '0012'\nData!B3 float 12.5\nData!C3 str 'say \"hi\"'\n");
    const TFileChoice& asked = RecordedUI().FFileChoices.last();
    EXPECT_EQ(asked.Title, Translate(QStringLiteral("SaveXLSXTitle")));
    EXPECT_EQ(asked.DefaultSuffix, QStringLiteral("xlsx"));
  }
}

// A grid's checked rows through a dialog of its own, as the count overview exports them;
// nothing is written when either dialog is cancelled.
TEST_F(ExportOptionsTest, ExportsTheCheckedRowsOfAGrid) {
  // ID, CURRENCY, COMMENT and CHECKED are fields 0 to 3; rows 1 and 3 are checked, and row 2 is
  // not.
  IMemDataSet counts = CreateMemDataSet("Counts", "ID:int#CURRENCY:str;COMMENT:str;CHECKED:int");
  counts->AddRecord({1, u"EUR", u"a;b", 1});
  counts->AddRecord({2, u"CHF", u"", 0});
  counts->AddRecord({3, u"EUR", u"x", 1});
  IMemDataView view = CreateDataView(counts);
  view->AddColumn()->Initialize(u"ID", 0, 50);
  view->AddColumn()->Initialize(u"Currency", 1, 80);
  view->AddColumn()->Initialize(u"Comment", 2, 120);
  TDataSetList grid;
  grid.SetDataView(view);
  grid.SetCheckBoxField(3);
  // Hiding view column 1 (Currency) removes it from the export as well.
  grid.ShowViewColumn(1, false);
  // The first row holds the visible column captions; the unchecked CHF record is left out.
  const std::vector<TExportRow> rows = CheckedRowsForExport(grid);
  std::vector<std::vector<std::string>> texts;
  for (const TExportRow& row : rows) {
    texts.emplace_back();
    for (const TExportCell& cell : row) texts.back().push_back(cell.Text);
  }
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"ID", "Comment"}, {"1", "a;b"}, {"3", "x"}}));

  const std::string file = Path("checked.csv");
  AnswerDialog([](TfrmExportCSVOptions& D) { D.SetFileFormat(TExportFileFormat::CSV); }, QDialog::Rejected);
  // Cancelling the options dialog returns a job that is not running, and nothing is written.
  EXPECT_FALSE(TfrmExportCSVOptions::ExportRows(nullptr, Context(), rows).Running());
  // Exporting rows from a grid opens the dialog with fixed content. No file answer is queued, so
  // the file dialog is cancelled after this dialog is accepted.
  AnswerDialog([](TfrmExportCSVOptions& D) {
    EXPECT_TRUE(D.GetFixedContent());
    D.SetFileFormat(TExportFileFormat::CSV);
    D.SetEncoding("UTF-8");
    D.SetSeparator(u';');
  });
  EXPECT_FALSE(TfrmExportCSVOptions::ExportRows(nullptr, Context(), rows).Running()) << "the file dialog was cancelled";
  EXPECT_FALSE(std::filesystem::exists(file));
  AnswerDialog([](TfrmExportCSVOptions& D) { D.SetFileFormat(TExportFileFormat::CSV); });
  RecordedUI().FFileAnswers << QString::fromStdString(file);
  Await(TfrmExportCSVOptions::ExportRows(nullptr, Context(), rows));
  // The third dialog sets only the format, yet the output uses ';'. The first entry would be a
  // tab, so the separator comes from the accepted second dialog's stored choice.
  EXPECT_EQ(ReadFile(file), "ID;Comment\r\n1;\"a;b\"\r\n3;x\r\n");
}

TEST_F(ExportOptionsTest, Screenshots) {
  for (const char* language : {"enEN", "deDE"}) {
    SCOPED_TRACE(language);
    UseLanguage(language);
    TfrmExportCSVOptions dialog(nullptr, Context());
    dialog.SetFileFormat(TExportFileFormat::CSV);
    dialog.SetSeparator(u'|');
    dialog.SetEncoding("ISO-8859-15");
    dialog.SetHeader(QStringLiteral("Cash office 3\nEvening"));
    dialog.show();
    // Pending layout events are processed before the size is checked and the screenshot is taken.
    FlushEvents();
    // Both languages must fit the same fixed size, and each screenshot must match its stored
    // image.
    EXPECT_EQ(dialog.size(), QSize(593, 319)) << "the texts fit the dialog's size";
    EXPECT_TRUE(MatchesGolden(Screenshot(dialog), QStringLiteral("app-exportoptions-%1").arg(QLatin1String(language))));
  }
}

}  // namespace
}  // namespace kvt::test
