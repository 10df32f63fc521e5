#include "App/UnitTranslate.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QHash>
#include <QHeaderView>
#include <QMetaProperty>
#include <QSaveFile>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "App/UnitTranslationSource.h"
#include "App/UnitQtText.h"
#include "App/UnitVersion.h"
#include "DataSet/UnitDataSetIO.h"

namespace kvt {

namespace {

const QString LangPrefix = QStringLiteral("lang_");
const QString LangNamesKey = QStringLiteral("LangEN");

void ReplacePlaceholders(QString& Text);

// Key to text in the current language. The entries (where the key's characters lie, text)
// lie side by side in one array and the keys' characters one after another in another, so
// a lookup touches few cache lines; an open-addressed array of small slots (32 bits of the
// key's hash, entry number) leads to the entries, at most half full, so probe runs stay
// short and the slots of a few hundred keys fit in a few kilobytes. A lookup hashes the key
// once and compares the stored hash bits before any characters, so a hit compares the key's
// characters once and a miss usually not at all; a general hash compares keys by collation
// order through a library call, which cost about a third of a lookup.
class TTextIndex {
  // Keys are short, so comparing them in place, eight bytes at a time, beats a call to the
  // library's general comparison.
  static bool SameChars(const char16_t* A, const char16_t* B, std::size_t Count) noexcept {
    constexpr std::size_t Word = sizeof(uint64_t) / sizeof(char16_t);
    for (; Count >= Word; Count -= Word, A += Word, B += Word) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, A, sizeof a);
      std::memcpy(&b, B, sizeof b);
      if (a != b) return false;
    }
    for (; Count > 0; --Count)
      if (*A++ != *B++) return false;
    return true;
  }

 public:
  void Clear() {
    FEntries.clear();
    FKeyChars.clear();
    FSlots.clear();
    FMask = 0;
  }

  // Clears the index and makes room for Count entries.
  void Reserve(qsizetype Count) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, 2 * static_cast<std::size_t>(Count)));
    FEntries.clear();
    FEntries.reserve(static_cast<std::size_t>(Count));
    FKeyChars.clear();
    FSlots.assign(size, {});
    FMask = size - 1;
  }

  // Keys must be distinct.
  void Insert(const QString& Key, const QString& Text) {
    const std::size_t hash = qHash(QStringView(Key), FSeed);
    std::size_t i = hash & FMask;
    while (FSlots[i].FEntry != 0) i = (i + 1) & FMask;
    FEntries.push_back({static_cast<uint32_t>(FKeyChars.size()), static_cast<uint32_t>(Key.size()), Text});
    FKeyChars.insert(FKeyChars.end(), Key.utf16(), Key.utf16() + Key.size());
    FSlots[i] = {static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(FEntries.size())};
  }

  const QString* Find(QStringView Key) const noexcept {
    if (FSlots.empty()) return nullptr;
    const std::size_t hash = qHash(Key, FSeed);
    const auto bits = static_cast<uint32_t>(hash >> 32);
    for (std::size_t i = hash & FMask;; i = (i + 1) & FMask) {
      const TSlot slot = FSlots[i];
      if (slot.FEntry == 0) return nullptr;
      if (slot.FHash != bits) continue;
      const TEntry& entry = FEntries[slot.FEntry - 1];
      if (entry.FKeySize == static_cast<std::size_t>(Key.size()) &&
          SameChars(FKeyChars.data() + entry.FKeyStart, Key.utf16(), entry.FKeySize))
        return &entry.FText;
    }
  }

 private:
  struct TEntry {
    uint32_t FKeyStart;  // the key's characters in FKeyChars
    uint32_t FKeySize;
    QString FText;
  };
  struct TSlot {
    uint32_t FHash = 0;   // the hash's upper half; the lower bits pick the slot
    uint32_t FEntry = 0;  // entry number from 1; 0 marks a free slot
  };
  std::vector<TEntry> FEntries;
  std::vector<char16_t> FKeyChars;
  std::vector<TSlot> FSlots;
  std::size_t FMask = 0;
  // The process's hash seed, as Qt's own hashes use: without a seed Qt hashes strings by a
  // much slower method.
  std::size_t FSeed = QHashSeed::globalSeed();
};

// The table in the form lookups use: a hash from key to the row's cells (column 0 is the
// key), with the placeholders already replaced, since their values do not change while the
// program runs. Once loaded, FRows is only read, so lookups of known keys take no lock;
// keys found missing go to FMissingRows under the lock. Loading another table (tests,
// tools) happens before other threads translate.
struct TTranslationTable {
  QStringList FColumns;
  QList<int> FLanguageColumns;  // columns whose names have 4 characters, in table order
  QHash<QString, QStringList> FRows;
  // Key to text in the current language, the fallback to the first language applied: what
  // a lookup needs in one step. Rebuilt when the language or the table changes.
  TTextIndex FCurrent;
  QHash<QString, QString> FMissingRows;
  QStringList FMissing;
  QString FLanguage = QStringLiteral("enEN");
  int FColumn = 1;  // the current language's column
  std::atomic<bool> FLoaded = false;

  static constexpr int FirstLanguageColumn = 1;

  void SelectColumn() {
    const int found = FColumns.indexOf(FLanguage);
    FColumn = FLanguageColumns.contains(found) ? found : FirstLanguageColumn;
    FCurrent.Reserve(FRows.size());
    for (auto row = FRows.cbegin(); row != FRows.cend(); ++row) {
      const QString& text = row->value(FColumn);
      FCurrent.Insert(row.key(), text.isEmpty() && !row.key().endsWith(QLatin1String("Hint"))
                                     ? row->value(FirstLanguageColumn)
                                     : text);
    }
  }

  void Assign(const IMemDataSet& Table) {
    FColumns.clear();
    FLanguageColumns.clear();
    FRows.clear();
    FMissingRows.clear();
    FMissing.clear();
    if (Table) {
      for (int f = 0; f < Table->GetFieldCount(); ++f) FColumns << QString::fromStdString(Table->GetFieldName(f));
      for (TMemRecord* rec = Table->First(); rec; rec = rec->Next()) {
        QStringList cells;
        cells.reserve(FColumns.size());
        for (int f = 0; f < FColumns.size(); ++f) {
          cells << FieldText(rec, f);
          if (f > 0 && cells.back().contains(QLatin1Char('{'))) ReplacePlaceholders(cells.back());
        }
        FRows.insert(cells.front(), cells);
      }
    }
    while (FColumns.size() < 2) FColumns << QString();  // a key and at least one text column
    for (int c = 1; c < FColumns.size(); ++c)
      if (FColumns[c].size() == 4) FLanguageColumns << c;
    AddLanguageRows();
    SelectColumn();
    FLoaded.store(true, std::memory_order_release);
  }

  void AddLanguageRows() {
    // A copy: the inserts below may grow the hash, which would leave an iterator dangling.
    const QStringList names = FRows.value(LangNamesKey);
    for (int c : FLanguageColumns) {
      QStringList cells(FColumns.size());
      cells[0] = LangPrefix + FColumns[c];
      cells[1] = names.value(c);
      FRows.insert(cells[0], cells);
    }
  }
};

TTranslationTable& Table() {
  static TTranslationTable table;
  return table;
}

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

QString AppDataFile(const QString& Name) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + Name;
}

// Builds the table from the development source and leaves the binary table and its
// checksum in the application data directory, as a release would ship them.
IMemDataSet LoadDevelopmentSource(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  IMemDataSet table =
      ParseTranslationSource({reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())});
  const QString dat = AppDataFile(QStringLiteral("Translations.dat"));
  if (!dat.isEmpty()) {
    try {
      SaveDataSetToFile(table, dat.toStdString(), dsioSaveCreateDirectories);
      const std::vector<uint8_t> written = ReadFileToBytes(dat.toStdString());
      QSaveFile sum(AppDataFile(QStringLiteral("Translation.sha256")));
      if (sum.open(QIODevice::WriteOnly)) {
        sum.write(QCryptographicHash::hash(QByteArrayView(written.data(), static_cast<qsizetype>(written.size())),
                                           QCryptographicHash::Sha256)
                      .toHex());
        sum.commit();
      }
      qDebug("Translations DAT file created");
    } catch (const std::exception& e) {
      qWarning("Translations: %s", e.what());
    }
  }
  return table;
}

IMemDataSet LoadTableFile(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  try {
    return LoadDataSetFromBytes({reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())});
  } catch (const std::exception& e) {
    qWarning("Translations: %s: %s", qPrintable(Path), e.what());
    return {};
  }
}

IMemDataSet LoadBestTable() {
  const QString dev = TranslationDevelopmentSource();
  if (!dev.isEmpty() && QFile::exists(dev)) {
    try {
      if (IMemDataSet table = LoadDevelopmentSource(dev)) return table;
    } catch (const std::exception& e) {
      qWarning("Translations: %s: %s", qPrintable(dev), e.what());
    }
  }
  for (const QString& path : TranslationTableCandidates())
    if (QFile::exists(path))
      if (IMemDataSet table = LoadTableFile(path)) return table;
  return LoadTableFile(QStringLiteral(":/kvt/Translations.dat"));
}

// Called with the lock held.
void EnsureLoaded(TTranslationTable& T) {
  if (!T.FLoaded.load(std::memory_order_acquire)) T.Assign(LoadBestTable());
}

// Appends a missing key to the development source, so a developer sees what to translate.
void AppendToDevelopmentSource(const QString& Key, const QString& Text) {
  const QString dev = TranslationDevelopmentSource();
  if (dev.isEmpty()) return;
  QFile file(dev);
  if (!file.open(QIODevice::ReadWrite)) return;
  const QByteArray existing = file.readAll();
  const std::string line =
      TranslationSourceLine({reinterpret_cast<const uint8_t*>(existing.constData()), static_cast<std::size_t>(existing.size())},
                            Key.toStdString(), Text.toStdString());
  file.write(line.data(), static_cast<qint64>(line.size()));
  qDebug("Translate: %s", qPrintable(Key));
}

QString LastDottedPart(QString Text) {
  for (qsizetype dot = Text.indexOf(QLatin1Char('.')); dot >= 0; dot = Text.indexOf(QLatin1Char('.')))
    Text = Text.mid(dot + 1);
  return Text;
}

void ReplacePlaceholders(QString& Text) {
  for (;;) {
    const qsizetype close = Text.indexOf(QLatin1Char('}'));
    const qsizetype open = Text.indexOf(QLatin1Char('{'));
    if (close < 0 || open < 0 || open > close) return;
    const QString name = Text.mid(open + 1, close - open - 1);
    Text.replace(open, close - open + 1,
                 name == QLatin1String("VERSION") ? FileVersionText() : QLatin1Char('<') + name + QLatin1Char('>'));
  }
}

bool IsHintKey(const QString& Key) { return Key.endsWith(QLatin1String("Hint")); }

// The rare paths of a lookup, kept out of line so the path of a known key stays small: the
// first load of the table, and a key the table lacks.
[[gnu::noinline]] void LoadOnFirstUse(TTranslationTable& T) {
  std::lock_guard guard(TableLock());
  EnsureLoaded(T);
}

[[gnu::noinline]] QString LookUpMissing(TTranslationTable& T, const QString& Key) {
  std::lock_guard guard(TableLock());
  if (const auto known = T.FMissingRows.constFind(Key); known != T.FMissingRows.cend()) return *known;
  QString text = IsHintKey(Key) ? QString() : LastDottedPart(Key);
  if (text.contains(QLatin1Char('{'))) ReplacePlaceholders(text);
  T.FMissingRows.insert(Key, text);
  T.FMissing << Key;
  if (!IsHintKey(Key)) AppendToDevelopmentSource(Key, text);
  return text;
}

QString LookUp(const QString& Key) {
  TTranslationTable& T = Table();
  if (!T.FLoaded.load(std::memory_order_acquire)) LoadOnFirstUse(T);
  if (const QString* found = T.FCurrent.Find(Key)) return *found;
  return LookUpMissing(T, Key);
}

// Texts the walk translates: the writable string properties every widget class may carry.
constexpr const char* TextProperties[] = {"text", "toolTip", "windowTitle", "title", "placeholderText", "statusTip",
                                          "whatsThis"};

void TranslateProperties(QObject* Object) {
  const QMetaObject* meta = Object->metaObject();
  for (const char* name : TextProperties) {
    const int index = meta->indexOfProperty(name);
    if (index < 0) continue;
    const QMetaProperty prop = meta->property(index);
    if (!prop.isWritable() || prop.metaType().id() != QMetaType::QString) continue;
    const QString value = prop.read(Object).toString();
    const QString translated = TranslateCaption(value);
    if (translated != value) prop.write(Object, translated);
  }
}

void TranslateHeaders(QAbstractItemModel* Model) {
  if (!Model) return;
  for (Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
    const int count = o == Qt::Horizontal ? Model->columnCount() : Model->rowCount();
    for (int i = 0; i < count; ++i) {
      const QString value = Model->headerData(i, o, Qt::DisplayRole).toString();
      const QString translated = TranslateCaption(value);
      if (translated != value) Model->setHeaderData(i, o, translated, Qt::DisplayRole);
    }
  }
}

void TranslateWidgetParts(QWidget* Widget) {
  for (QAction* action : Widget->actions()) TranslateProperties(action);
  if (auto* tabs = qobject_cast<QTabWidget*>(Widget))
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setTabText(i, TranslateCaption(tabs->tabText(i)));
      tabs->setTabToolTip(i, TranslateCaption(tabs->tabToolTip(i)));
    }
  if (auto* tree = qobject_cast<QTreeWidget*>(Widget)) {
    QTreeWidgetItem* header = tree->headerItem();
    for (int i = 0; header && i < header->columnCount(); ++i) header->setText(i, TranslateCaption(header->text(i)));
  } else if (auto* view = qobject_cast<QAbstractItemView*>(Widget)) {
    TranslateHeaders(view->model());
  }
}

}  // namespace

QString Translate(const QString& Key) {
  if (Key.isEmpty()) return {};
  if (!Key.front().isSpace() && !Key.back().isSpace()) return LookUp(Key);
  const QString key = Key.trimmed();
  return key.isEmpty() ? QString() : LookUp(key);
}

QString TranslateText(const QString& Key) {
  QString text = Translate(Key);
  if (text.contains(QLatin1String("<br>"))) text.replace(QLatin1String("<br>"), QLatin1String("\n"));
  return text;
}

QString TranslateCaption(const QString& Text) {
  if (Text.size() > 2 && Text.startsWith(QLatin1Char('[')) && Text.endsWith(QLatin1Char(']')))
    return TranslateText(Text.mid(1, Text.size() - 2));
  return Text;
}

void TranslateComponent(QObject* Component) {
  if (!Component) return;
  TranslateProperties(Component);
  if (auto* widget = qobject_cast<QWidget*>(Component)) TranslateWidgetParts(widget);
  for (QObject* child : Component->children()) TranslateComponent(child);
}

void SetTranslationLanguage(const QString& Code) {
  std::lock_guard guard(TableLock());
  Table().FLanguage = Code;
  Table().SelectColumn();
}

QString TranslationLanguage() {
  std::lock_guard guard(TableLock());
  return Table().FLanguage;
}

int32_t PackLanguageId(const QString& Code) noexcept {
  uint32_t id = 0;
  for (int i = 0; i < 4 && i < Code.size(); ++i) id |= static_cast<uint32_t>(Code[i].unicode() & 0xFF) << (8 * i);
  return static_cast<int32_t>(id);
}

QString UnpackLanguageId(int32_t Id) {
  QString code;
  for (int i = 0; i < 4; ++i) code += QChar(static_cast<char16_t>((static_cast<uint32_t>(Id) >> (8 * i)) & 0xFF));
  return code;
}

IMemDataSet LanguagesList() {
  if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
    throw std::logic_error("Assertion failure");
  std::lock_guard guard(TableLock());
  TTranslationTable& T = Table();
  EnsureLoaded(T);
  IMemDataSet list = CreateMemDataSet("Languages", "ID:int#Name:str");
  const auto names = T.FRows.constFind(LangNamesKey);
  for (int c : T.FLanguageColumns) {
    QString name = names != T.FRows.cend() ? names->value(c) : QString();
    if (names == T.FRows.cend()) name = T.FColumns[c];
    TMemRecord* rec = list->AddRecord();
    rec->SetIntField(0, PackLanguageId(T.FColumns[c]));
    rec->SetUnicodeStringField(1, ToU16View(name));
  }
  return list;
}

void UseTranslationTable(const IMemDataSet& Table_) {
  std::lock_guard guard(TableLock());
  Table().Assign(Table_);
}

void ResetTranslations() {
  std::lock_guard guard(TableLock());
  Table().FRows.clear();
  Table().FCurrent.Clear();
  Table().FMissingRows.clear();
  Table().FLoaded = false;
}

QStringList MissingTranslationKeys() {
  std::lock_guard guard(TableLock());
  return Table().FMissing;
}

QString TranslationDevelopmentSource() {
#ifdef KVT_TRANSLATIONS_DEV_SOURCE
  return QStringLiteral(KVT_TRANSLATIONS_DEV_SOURCE);
#else
  return {};
#endif
}

QStringList TranslationTableCandidates() {
  QStringList paths;
  const QString data = AppDataFile(QStringLiteral("Translations.dat"));
  if (!data.isEmpty()) paths << data;
  if (QCoreApplication::instance())
    paths << QCoreApplication::applicationDirPath() + QStringLiteral("/Translations.dat");
  return paths;
}

}  // namespace kvt
