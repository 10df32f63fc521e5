// Translation: the lookup rules, captions, the component walk, the languages list, the
// developer source's encoding, and that the shipped table knows every key the code uses.

#include <QAction>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>

#include "App/AppTestSupport.h"
#include "App/UnitExportCSVOptions.h"
#include "App/UnitLiveCountFold.h"
#include "App/UnitTranslate.h"
#include "App/UnitTranslationSource.h"
#include "App/UnitVersion.h"
#include "CountDetails/UnitCountDetailsTexts.h"
#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitStrings.h"

namespace kvt::test {
namespace {

class TranslateTest : public TAppTest {
protected:
  void SetUp() override {
    UseTranslationTable(MakeTranslationTable({
        {"LangEN", "English", "Deutsch", "names of the languages"},
        {"Live_Count", "Live count", "Live-Zählung", ""},
        {"OnlyEnglish", "Only English", "", ""},
        {"SaveHint", "Saves the count", "", ""},
        {"Versioned", "Version {VERSION} of {NAME}", "Version {VERSION}", ""},
        {"Backwards", "a}b{c}", "", ""},
        {"TwoLines", "one<br>two", "", ""},
    }));
  }
  void TearDown() override {
    SetTranslationLanguage(QStringLiteral("enEN"));
    ResetTranslations();
  }
};

TEST_F(TranslateTest, LookupRules) {
  const QString version = FileVersionText();
  struct TCase {
    const char* Language;
    const char* Key;
    QString Expected;
  };
  const TCase cases[] = {
      {"enEN", "Live_Count", QStringLiteral("Live count")},
      {"deDE", "Live_Count", QStringLiteral("Live-Zählung")},
      {"deDE", "  Live_Count\t", QStringLiteral("Live-Zählung")},  // the key is trimmed
      {"deDE", "OnlyEnglish", QStringLiteral("Only English")},     // empty text: the first language
      {"deDE", "SaveHint", QString()},                             // hints never fall back
      {"enEN", "SaveHint", QStringLiteral("Saves the count")},
      {"frFR", "Live_Count", QStringLiteral("Live count")},        // unknown language: the first one
      {"", "Live_Count", QStringLiteral("Live count")},
      {"Comment", "Live_Count", QStringLiteral("Live count")},     // a note column is no language
      {"enEN", "Main.Menu.Open", QStringLiteral("Open")},          // missing: the last dotted part
      {"enEN", "Missing_Key", QStringLiteral("Missing_Key")},
      {"enEN", "Main.ExportHint", QString()},                      // missing hint: nothing
      {"enEN", "", QString()},
      {"enEN", "   ", QString()},
      {"enEN", "Versioned", QStringLiteral("Version %1 of <NAME>").arg(version)},
      {"deDE", "Versioned", QStringLiteral("Version %1").arg(version)},
      {"enEN", "Backwards", QStringLiteral("a}b{c}")},             // "}" before "{": left alone
      {"enEN", "lang_deDE", QStringLiteral("Deutsch")},
      {"deDE", "lang_enEN", QStringLiteral("English")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Language) + " / " + c.Key);
    SetTranslationLanguage(QString::fromUtf8(c.Language));
    EXPECT_EQ(Translate(QString::fromUtf8(c.Key)), c.Expected);
  }
}

// The language rows are added after the table's rows; the table grows as they go in, at
// some sizes into a larger hash. Every language keeps its name, whatever the table's size.
TEST_F(TranslateTest, LanguageNamesSurviveTheTableGrowing) {
  for (int rows = 0; rows < 140; ++rows) {
    IMemDataSet table = CreateMemDataSet("Translations", "Key:str#enEN:str;deDE:str;nlNL:str");
    TMemRecord* names = table->AddRecord();
    for (int f = 0; f < 4; ++f) names->SetUtf8FieldC(f, std::array{"LangEN", "English", "Deutsch", "Nederlands"}[std::size_t(f)]);
    for (int r = 0; r < rows; ++r) table->AddRecord()->SetUtf8FieldC(0, "Key" + std::to_string(r));
    UseTranslationTable(table);
    EXPECT_EQ(Translate(QStringLiteral("lang_nlNL")), QStringLiteral("Nederlands")) << rows;
  }
}

TEST_F(TranslateTest, MissingKeysAreRememberedOnce) {
  EXPECT_EQ(Translate(QStringLiteral("A.B")), QStringLiteral("B"));
  EXPECT_EQ(Translate(QStringLiteral("A.B")), QStringLiteral("B"));
  EXPECT_EQ(MissingTranslationKeys(), QStringList{QStringLiteral("A.B")});
  SetTranslationLanguage(QStringLiteral("deDE"));  // the remembered text serves every language
  EXPECT_EQ(Translate(QStringLiteral("A.B")), QStringLiteral("B"));
}

// Thousands of keys of one pattern fill the lookup index far beyond a handful of rows: every
// key must find its own text in either language, and keys one character off (case, an extra
// or a missing character) must be missing rather than matching a neighbour.
TEST_F(TranslateTest, LargeTableFindsEveryKeyAndNothingNearIt) {
  constexpr int Count = 5000;
  IMemDataSet table = CreateMemDataSet("Translations", "Key:str#enEN:str;deDE:str");
  for (int i = 0; i < Count; ++i) {
    TMemRecord* rec = table->AddRecord();
    rec->SetUtf8FieldC(0, "Key_" + std::to_string(i));
    rec->SetUtf8FieldC(1, "Text " + std::to_string(i));
    rec->SetUtf8FieldC(2, i % 7 == 0 ? std::string() : "Text von " + std::to_string(i));
  }
  UseTranslationTable(table);
  for (const char* language : {"enEN", "deDE"}) {
    SetTranslationLanguage(QString::fromLatin1(language));
    const bool german = QLatin1String(language) == QLatin1String("deDE");
    for (int i = 0; i < Count; ++i) {
      const QString expected =
          german && i % 7 != 0 ? QStringLiteral("Text von %1").arg(i) : QStringLiteral("Text %1").arg(i);
      ASSERT_EQ(Translate(QStringLiteral("Key_%1").arg(i)), expected) << language << " " << i;
    }
  }
  for (const QString& near : {QStringLiteral("key_1"), QStringLiteral("Key_1x"), QStringLiteral("Key_"),
                              QStringLiteral("Key_50000"), QStringLiteral("Key_-1")})
    EXPECT_EQ(Translate(near), near);
}

TEST_F(TranslateTest, CaptionsAndLineBreaks) {
  EXPECT_EQ(TranslateText(QStringLiteral("TwoLines")), QStringLiteral("one\ntwo"));
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("[Live_Count]"), QStringLiteral("Live count")},
      {QStringLiteral("[TwoLines]"), QStringLiteral("one\ntwo")},
      {QStringLiteral("[]"), QStringLiteral("[]")},
      {QStringLiteral("[Live_Count"), QStringLiteral("[Live_Count")},
      {QStringLiteral("Live_Count]"), QStringLiteral("Live_Count]")},
      {QStringLiteral("plain"), QStringLiteral("plain")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TranslateCaption(text), expected) << text.toStdString();
}

TEST_F(TranslateTest, ComponentWalkTranslatesEveryTextPlace) {
  SetTranslationLanguage(QStringLiteral("deDE"));
  QWidget root;
  root.setWindowTitle(QStringLiteral("[Live_Count]"));
  auto* label = new QLabel(QStringLiteral("[Live_Count]"), &root);
  label->setToolTip(QStringLiteral("[OnlyEnglish]"));
  auto* untouched = new QLabel(QStringLiteral("Live_Count"), &root);
  auto* action = new QAction(QStringLiteral("[Live_Count]"), &root);
  root.addAction(action);
  auto* tabs = new QTabWidget(&root);
  tabs->addTab(new QWidget, QStringLiteral("[Live_Count]"));
  auto* view = new QTableView(tabs->widget(0));  // nested deeper than one level
  QStandardItemModel model(1, 2);
  model.setHorizontalHeaderLabels({QStringLiteral("[Live_Count]"), QStringLiteral("[OnlyEnglish]")});
  view->setModel(&model);

  TranslateComponent(&root);
  EXPECT_EQ(root.windowTitle(), QStringLiteral("Live-Zählung"));
  EXPECT_EQ(label->text(), QStringLiteral("Live-Zählung"));
  EXPECT_EQ(label->toolTip(), QStringLiteral("Only English"));
  EXPECT_EQ(untouched->text(), QStringLiteral("Live_Count"));
  EXPECT_EQ(action->text(), QStringLiteral("Live-Zählung"));
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("Live-Zählung"));
  EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Live-Zählung"));
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Only English"));
}

TEST_F(TranslateTest, LanguagesListPacksCodes) {
  const IMemDataSet list = LanguagesList();
  ASSERT_EQ(list->GetRecordCount(), 2);  // "Comment" is not a language
  const TMemRecord* en = list->First();
  const int32_t expected = 'e' | 'n' << 8 | 'E' << 16 | 'N' << 24;
  EXPECT_EQ(en->GetIntField(0), expected);
  EXPECT_EQ(en->GetUtf8FieldC(1), "English");
  EXPECT_EQ(en->Next()->GetUtf8FieldC(1), "Deutsch");
  EXPECT_EQ(UnpackLanguageId(expected), QStringLiteral("enEN"));
  EXPECT_EQ(PackLanguageId(QStringLiteral("deDE")), en->Next()->GetIntField(0));

  UseTranslationTable(MakeTranslationTable({{"Other", "x", "y", "z"}}));  // no "LangEN" row
  const IMemDataSet bare = LanguagesList();
  EXPECT_EQ(bare->First()->GetUtf8FieldC(1), "enEN");
  EXPECT_EQ(bare->Last()->GetUtf8FieldC(1), "deDE");
}

TEST(TranslationSourceTest, ParsesAndAppendsInTheFilesOwnEncoding) {
  const std::string utf8 = "Key\tenEN\tdeDE\r\nA\tAlpha\r\n\r\nB\tBeta\tBeta-de\r\nA\tagain\r\n";
  const IMemDataSet table = ParseTranslationSource({reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()});
  ASSERT_EQ(table->GetRecordCount(), 2);  // blank line skipped, the repeated key keeps its first row
  EXPECT_EQ(table->First()->GetUtf8FieldC(1), "Alpha");
  EXPECT_EQ(table->First()->GetUtf8FieldC(2), "");
  EXPECT_EQ(table->Last()->GetUtf8FieldC(2), "Beta-de");

  const std::span<const uint8_t> crlf{reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()};
  EXPECT_EQ(TranslationSourceLine(crlf, "Ü", "x"), "\r\nÜ\tx");
  const std::string lf = "Key\tenEN\n";
  EXPECT_EQ(TranslationSourceLine({reinterpret_cast<const uint8_t*>(lf.data()), lf.size()}, "K", "T"), "\nK\tT");

  const std::string wide("\xFF\xFEK\0e\0y\0\t\0e\0n\0E\0N\0\r\0\n\0", 22);
  const std::span<const uint8_t> w{reinterpret_cast<const uint8_t*>(wide.data()), wide.size()};
  EXPECT_EQ(DetectTranslationSourceEncoding(w), TTranslationSourceEncoding::Utf16LE);
  EXPECT_EQ(TranslationSourceLine(w, "Ü", "x"), std::string("\r\0\n\0\xDC\0\t\0x\0", 10));
  EXPECT_EQ(ParseTranslationSource(w)->GetFieldName(1), "enEN");

  const std::string empty;
  EXPECT_THROW(ParseTranslationSource({reinterpret_cast<const uint8_t*>(empty.data()), 0}), EDatasetException);
}

// Every key the application's code asks for must be in the shipped table: literal keys
// handed to Translate/TranslateText or the builders, captions in square brackets, and the
// families built from numbers.
TEST(TranslationCoverageTest, ShippedTableKnowsEveryKeyTheCodeUses) {
  QFile source(QStringLiteral(KVT_SOURCE_DIR "/resources/translations/Translations.txt"));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray bytes = source.readAll();
  const IMemDataSet table = ParseTranslationSource({reinterpret_cast<const uint8_t*>(bytes.constData()),
                                                    static_cast<std::size_t>(bytes.size())});
  QSet<QString> keys;
  for (TMemRecord* rec = table->First(); rec; rec = rec->Next()) keys.insert(QString::fromStdString(rec->GetUtf8FieldC(0)));
  ASSERT_TRUE(keys.contains(QStringLiteral("LangEN")));

  const QRegularExpression patterns[] = {
      QRegularExpression(QString::fromUtf8(R"re(Translate(?:Text)?\(QStringLiteral\("([^"]+)"\))re")),
      QRegularExpression(QString::fromUtf8(R"re(Create(?:Command|Nav)Button\([^,]+,\s*QStringLiteral\("([^"]+)"\))re")),
      QRegularExpression(QString::fromUtf8(R"re("\[([A-Za-z0-9_]+)\]")re")),
  };
  QStringList missing;
  int found = 0;
  QDirIterator files(QStringLiteral(KVT_SOURCE_DIR "/src/App"), {QStringLiteral("*.cpp")}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (const QRegularExpression& pattern : patterns)
      for (const QRegularExpressionMatch& m : pattern.globalMatch(text)) {
        const QString key = m.captured(1);
        if (key.contains(QLatin1Char('%'))) continue;  // a family, checked below
        ++found;
        if (!keys.contains(key)) missing << key + QStringLiteral(" (") + files.fileName() + QLatin1Char(')');
      }
  }
  EXPECT_GT(found, 20) << "the patterns no longer match how the code asks for texts";
  EXPECT_TRUE(missing.isEmpty()) << missing.join(QStringLiteral(", ")).toStdString();

  // Families: regions are offered up to the first gap, each with its list address; every
  // language column has its display name in "LangEN".
  int regions = 0;
  while (keys.contains(QStringLiteral("Region_%1").arg(regions + 1))) ++regions;
  EXPECT_GE(regions, 1);
  for (int i = 1; i <= regions; ++i) EXPECT_TRUE(keys.contains(QStringLiteral("RegionLink_%1").arg(i))) << i;
  // The currency frame's status says where its table came from, "Load_Status_0" to "_3";
  // keys with placeholders or dots are asked for in ways the patterns above do not see.
  for (int n = 0; n <= 3; ++n) EXPECT_TRUE(keys.contains(QStringLiteral("Load_Status_%1").arg(n))) << n;
  for (const char* key : {"DenominationActive_%s", "Device_%d_YouNeedVersion_%s_YouHave_%s", "Weight Cal.", "S.D. Cal."})
    EXPECT_TRUE(keys.contains(QString::fromLatin1(key))) << key;
  const TMemRecord* names = table->ByUnicodeString(0, u"LangEN");
  ASSERT_NE(names, nullptr);
  for (int f = 1; f < table->GetFieldCount(); ++f) {
    if (table->GetFieldName(f).size() == 4) {
      EXPECT_FALSE(names->GetUtf8FieldC(f).empty()) << table->GetFieldName(f);
    }
  }

  // Keys the code takes from tables, which the patterns above do not see: the count
  // details' texts and the export dialog's lists ("Encoding_UTF-8" holds a "-"). Each has
  // its English, German and Dutch text.
  std::vector<std::string> tabled;
  for (const TCountDetailsText& text : TCountDetailsTexts::Keys()) tabled.emplace_back(text.Key);
  for (const std::string_view key : ExportDelimiterKeys()) tabled.emplace_back(key);
  for (const std::string& key : ExportEncodingKeys()) tabled.push_back(key);
  for (const std::string_view key : LiveItemTypeKeys) tabled.emplace_back(key);  // the live display's item types
  EXPECT_GT(tabled.size(), 40u);
  for (const std::string& key : tabled) {
    const TMemRecord* row = table->ByUnicodeString(0, Utf8ToUtf16(key));
    ASSERT_NE(row, nullptr) << key;
    for (const char* language : {"enEN", "deDE", "nlNL"})
      EXPECT_FALSE(row->GetUtf8FieldNC(language).empty()) << key << " in " << language;
  }
}

// The table compiled into the program is the shipped source, converted at build time.
TEST_F(TranslateTest, CompiledInTableServesWhenNoFileOverridesIt) {
  ResetTranslations();
  for (const QString& path : TranslationTableCandidates()) ASSERT_FALSE(QFile::exists(path)) << path.toStdString();
  SetTranslationLanguage(QStringLiteral("deDE"));
  EXPECT_EQ(Translate(QStringLiteral("Settings")), QStringLiteral("Einstellungen"));
  EXPECT_EQ(Translate(QStringLiteral("lang_nlNL")), QStringLiteral("Nederlands"));
  SetTranslationLanguage(QStringLiteral("nlNL"));
  EXPECT_EQ(Translate(QStringLiteral("FirmwareLink")).left(8), QStringLiteral("https://"));  // falls back to English
  EXPECT_TRUE(MissingTranslationKeys().isEmpty());
}

}  // namespace
}  // namespace kvt::test

namespace kvt::test {
namespace {

// A translator's copy in the application data directory wins over the compiled-in table.
TEST_F(TranslateTest, CopyInTheDataDirectoryTakesPrecedence) {
  const QString copy = TranslationTableCandidates().front();
  ASSERT_TRUE(copy.startsWith(AppTestDataDir()));
  SaveDataSetToFile(MakeTranslationTable({{"Settings", "Trial settings", "", ""}}), copy.toStdString(),
                    dsioSaveCreateDirectories);
  ResetTranslations();
  EXPECT_EQ(Translate(QStringLiteral("Settings")), QStringLiteral("Trial settings"));
  QFile::remove(copy);
  ResetTranslations();
  EXPECT_EQ(Translate(QStringLiteral("Settings")), QStringLiteral("Settings"));  // the shipped English text
  EXPECT_EQ(Translate(QStringLiteral("Unknown_Version")), QStringLiteral("Unknown"));
}

}  // namespace
}  // namespace kvt::test
