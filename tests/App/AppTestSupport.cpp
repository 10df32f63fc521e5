/*
 * Test support for the application tests. TRecordingUI answers every UI service call from the
 * shared TRecordedUI, logs what it was asked and takes answers from queues.
 * EnsureAppTestEnvironment points the data and config directories at a private temporary folder
 * before the application first exists, then applies the style and installs the recorder.
 * TFrameTest gives each test fresh settings and English translations. TSilentServer,
 * TLocaleEnvironment, MakeTranslationTable and StoredZip are helpers for individual tests.
 */
#include "App/AppTestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "App/UnitAppStyle.h"
#include "App/UnitTranslate.h"

namespace kvt::test {

namespace {

// Every call reaches RecordedUI() anew, so ResetRecordedUI between tests takes effect without
// installing the recorder again.
class TRecordingUI final : public IUIServices {
public:
  void ShowMessage(QWidget*, const QString& Text) override { RecordedUI().FMessages << Text; }
  void ShowError(QWidget*, const QString& Text) override { RecordedUI().FErrors << Text; }
  bool Confirm(QWidget*, const QString& Text) override {
    RecordedUI().FMessages << Text;
    // Answers are taken in order, and an empty queue answers yes.
    return RecordedUI().FConfirmAnswers.isEmpty() || RecordedUI().FConfirmAnswers.takeFirst();
  }
  void Beep() override { ++RecordedUI().FBeeps; }
  bool OpenUrl(const QUrl& Address) override {
    RecordedUI().FOpened << Address;
    return true;
  }
  // Shift is always reported up; only Ctrl can be set by a test.
  bool IsShiftDown() override { return false; }
  bool IsControlDown() override { return RecordedUI().FControlDown; }
  QString ChooseFile(QWidget*, const TFileChoice& Choice) override {
    RecordedUI().FFileChoices << Choice;
    return RecordedUI().FFileAnswers.isEmpty() ? QString() : RecordedUI().FFileAnswers.takeFirst();
  }
  bool ChoosePrint(QWidget*, TPrintChoice& Choice) override {
    ++RecordedUI().FPrintDialogs;
    if (!RecordedUI().FPrintAnswer) return false;
    Choice = *RecordedUI().FPrintAnswer;
    return true;
  }
  int RunDialog(QDialog& Dialog) override {
    ++RecordedUI().FDialogs;
    // With no handler queued, the dialog is rejected without being run.
    if (RecordedUI().FDialogHandlers.isEmpty()) return QDialog::Rejected;
    return RecordedUI().FDialogHandlers.takeFirst()(Dialog);
  }
};

QTemporaryDir& PrivateHome() {
  // The static folder lives until the process ends, so the directories put into the environment
  // stay in place for every test.
  static QTemporaryDir dir;
  return dir;
}

}  // namespace

TRecordedUI& RecordedUI() {
  static TRecordedUI recorded;
  return recorded;
}

// Assigning a default object clears every log, counter and answer queue at once.
void ResetRecordedUI() { RecordedUI() = {}; }

void EnsureAppTestEnvironment(TAppFactory Make) {
  // The environment is set only before the first application is created. Later calls still reapply
  // the style and install a fresh recorder.
  if (!QApplication::instance()) {
    qputenv("XDG_DATA_HOME", (PrivateHome().path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (PrivateHome().path() + QStringLiteral("/config")).toLocal8Bit());
    // The language of a first start follows these; the tests choose theirs.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) qunsetenv(variable);
  }
  EnsureVisualApp(Make);
  ApplyAppStyle(*qApp);
  SetUIServices(std::make_unique<TRecordingUI>());
}

QString AppTestDataDir() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

bool RunEventsUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  const auto end = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Done is checked again after each batch of events, or after at most 50 ms without any.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

TSilentServer::TSilentServer() {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves port 0, so bind picks a free port, and getsockname reads it back.
  // When a step fails, FPort stays 0.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(FSocket, 8) == 0 &&
      getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    FPort = ntohs(address.sin_port);
}

TSilentServer::~TSilentServer() {
  // Accepted connections stay open until destruction, so a client keeps waiting on a server that
  // never answers.
  for (int accepted : FAccepted) close(accepted);
  close(FSocket);
}

QString TSilentServer::Url(const char* Path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(QLatin1String(Path));
}

bool TSilentServer::AwaitConnection() {
  pollfd ready{FSocket, POLLIN, 0};
  // Waits up to 20 s; poll returns 1 when a connection is ready to accept.
  if (poll(&ready, 1, 20000) != 1) return false;
  const int accepted = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return false;
  FAccepted.push_back(accepted);
  return true;
}

void TFrameTest::SetUp() {
  ResetTranslations();
  ResetRecordedUI();
  // Each test gets its settings file in its own temporary folder.
  FSettings = std::make_unique<TSettings>(FDir.path() + QStringLiteral("/4.ini"));
  UseLanguage("enEN");
}

// English is restored so a test that switched language leaves nothing to later tests.
void TFrameTest::TearDown() { SetTranslationLanguage(QStringLiteral("enEN")); }

void TFrameTest::UseLanguage(const char* Code) {
  FSettings->FLanguage = QString::fromLatin1(Code);
  SetTranslationLanguage(FSettings->FLanguage);
}

TFrameContext TFrameTest::Context() const { return {nullptr, nullptr, nullptr, nullptr, FSettings.get()}; }

std::string TFrameTest::Path(const char* Name) const {
  return (FDir.path() + QLatin1Char('/') + QLatin1String(Name)).toStdString();
}

TLocaleEnvironment::TLocaleEnvironment(const char* Value) {
  // The previous LC_ALL is saved, and the destructor restores it, or unsets it if none was set.
  if (const char* old = std::getenv("LC_ALL")) FOld = old;
  setenv("LC_ALL", Value, 1);
}

TLocaleEnvironment::~TLocaleEnvironment() {
  if (FOld) setenv("LC_ALL", FOld->c_str(), 1);
  else unsetenv("LC_ALL");
}

IMemDataSet MakeTranslationTable(std::initializer_list<std::array<const char*, 4>> Rows) {
  IMemDataSet table = CreateMemDataSet("Translations", "Key:str#enEN:str;deDE:str;Comment:str");
  for (const auto& row : Rows) {
    TMemRecord* rec = table->AddRecord();
    // The four strings of a row fill fields 0 to 3 in column order.
    for (int i = 0; i < 4; ++i) rec->SetUtf8FieldC(i, row[static_cast<std::size_t>(i)]);
  }
  return table;
}

}  // namespace kvt::test

#include <QtEndian>
#include <zlib.h>

namespace kvt::test {

namespace {
void PutLe(QByteArray& Out, quint32 Value, int Bytes) {
  // Writes the low Bytes bytes, lowest first: 0x0102 with 2 bytes gives 0x02 then 0x01.
  for (int i = 0; i < Bytes; ++i) Out.append(char((Value >> (8 * i)) & 0xFF));
}
}  // namespace

QByteArray StoredZip(const QList<QPair<QString, QByteArray>>& Entries) {
  QByteArray out, directory;
  // Each entry gets a local header followed by its name and data, and a matching directory record
  // is collected; the directory is appended after all entries.
  for (const auto& [name, data] : Entries) {
    const QByteArray n = name.toUtf8();
    const quint32 crc = crc32(0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size()));
    // The local header's position, which the directory record points back to.
    const quint32 offset = quint32(out.size());
    PutLe(out, 0x04034b50, 4);
    PutLe(out, 20, 2), PutLe(out, 0x0800, 2), PutLe(out, 0, 2), PutLe(out, 0, 4);
    // Stored data is not compressed, so both size fields hold the same byte count.
    PutLe(out, crc, 4), PutLe(out, quint32(data.size()), 4), PutLe(out, quint32(data.size()), 4);
    PutLe(out, quint32(n.size()), 2), PutLe(out, 0, 2);
    out += n + data;
    PutLe(directory, 0x02014b50, 4);
    PutLe(directory, 20, 2), PutLe(directory, 20, 2), PutLe(directory, 0x0800, 2), PutLe(directory, 0, 2);
    PutLe(directory, 0, 4), PutLe(directory, crc, 4);
    PutLe(directory, quint32(data.size()), 4), PutLe(directory, quint32(data.size()), 4);
    PutLe(directory, quint32(n.size()), 2), PutLe(directory, 0, 2), PutLe(directory, 0, 2);
    PutLe(directory, 0, 2), PutLe(directory, 0, 2), PutLe(directory, 0, 4), PutLe(directory, offset, 4);
    directory += n;
  }
  // The directory's start, written into the closing record together with the entry count and the
  // directory size.
  const quint32 start = quint32(out.size());
  out += directory;
  PutLe(out, 0x06054b50, 4);
  PutLe(out, 0, 2), PutLe(out, 0, 2);
  PutLe(out, quint32(Entries.size()), 2), PutLe(out, quint32(Entries.size()), 2);
  PutLe(out, quint32(directory.size()), 4), PutLe(out, start, 4), PutLe(out, 0, 2);
  return out;
}

}  // namespace kvt::test
