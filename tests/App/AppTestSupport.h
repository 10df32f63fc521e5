#pragma once
// The application tests' process: the pinned offscreen application of the control tests,
// our own style, private data and configuration directories, and a recording stand-in for
// the UI services so no dialog ever blocks.

#include <QString>
#include <QTemporaryDir>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/UnitFrameContext.h"
#include "App/UnitSettings.h"
#include "App/UnitUIServices.h"
#include "DataSet/UnitDataSet.h"
#include "Visual/VisualTestSupport.h"

namespace kvt::test {

struct TRecordedUI {
  QStringList FMessages;
  QStringList FErrors;
  QList<QUrl> FOpened;
  int FBeeps = 0;
  // What the stand-in answers: the Ctrl key's state, and the answers to the next questions
  // in order (yes once they run out).
  bool FControlDown = false;
  QList<bool> FConfirmAnswers;
  // The file dialog: each choice is recorded; the answers are given in order (cancelled
  // once they run out).
  QList<TFileChoice> FFileChoices;
  QStringList FFileAnswers;
  // The print dialog: how often it was shown; the answer it gives (none: cancelled).
  int FPrintDialogs = 0;
  std::optional<TPrintChoice> FPrintAnswer;
  // Modal dialogs: each is handed to the next handler (it may fill the dialog's controls)
  // and gets its result; rejected once they run out.
  int FDialogs = 0;
  QList<std::function<int(QDialog&)>> FDialogHandlers;
};

// What the stand-in services saw since the last ResetRecordedUI.
TRecordedUI& RecordedUI();
void ResetRecordedUI();

// Creates the application (once) with XDG_DATA_HOME and XDG_CONFIG_HOME in a private
// temporary directory, our style applied and the stand-in services installed.
void EnsureAppTestEnvironment(TAppFactory Make = nullptr);
QString AppTestDataDir();

// Runs the event loop until Done holds; false when Timeout passed first (a fault: the
// limit only keeps a broken test from hanging).
bool RunEventsUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = std::chrono::seconds(20));

// A small translation table: Key, enEN, deDE and a note column "Comment" (not a language).
IMemDataSet MakeTranslationTable(std::initializer_list<std::array<const char*, 4>> Rows);

// A server on 127.0.0.1 that takes connections and never answers (a list server that
// hangs). The downloads' time limits would be the only way out of it.
class TSilentServer {
public:
  TSilentServer();
  ~TSilentServer();
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;
  int Port() const { return FPort; }
  QString Url(const char* Path = "/x") const;
  // Waits until a client has connected and takes the connection (kept open, unanswered);
  // false when none came within 20 s.
  bool AwaitConnection();

private:
  int FSocket = -1;
  int FPort = 0;
  std::vector<int> FAccepted;
};

class TAppTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { EnsureAppTestEnvironment(); }
};

// A frame's test: the settings in a temporary folder, the stand-in services reset, English
// (UseLanguage switches), the context a frame is made with.
class TFrameTest : public TAppTest {
protected:
  void SetUp() override;
  void TearDown() override;
  void UseLanguage(const char* Code);
  TFrameContext Context() const;
  // A path in the test's temporary folder.
  std::string Path(const char* Name) const;

  QTemporaryDir FDir;
  std::unique_ptr<TSettings> FSettings;
};

// LC_ALL, the locale a user's session gives the program's numbers, for a scope.
class TLocaleEnvironment {
public:
  explicit TLocaleEnvironment(const char* Value);
  ~TLocaleEnvironment();
  TLocaleEnvironment(const TLocaleEnvironment&) = delete;
  TLocaleEnvironment& operator=(const TLocaleEnvironment&) = delete;

private:
  std::optional<std::string> FOld;
};

}  // namespace kvt::test

namespace kvt::test {

// A ZIP archive with the entries stored uncompressed.
QByteArray StoredZip(const QList<QPair<QString, QByteArray>>& Entries);

}  // namespace kvt::test
