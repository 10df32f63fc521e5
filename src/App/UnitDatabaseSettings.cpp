/*
 * Resolves where the count store's database lives, fetches its password with a bounded wait and
 * tests a connection. It also provides the settings-frame section that edits these choices.
 * Passwords go through a secret store kept beside the settings file, and every lookup or store
 * runs off the GUI thread. TDatabaseSection fills its fields from the settings in Undo via Show
 * and reports user edits through FOnChanged. It writes the choice back in Apply and runs FTest in
 * the background from StartTest. FFilling keeps its own field updates from counting as edits.
 */
#include "App/UnitDatabaseSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "App/UnitFrameParts.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

namespace {

const QString UserSetting = QStringLiteral("DatabaseUser");
const QString DefaultFile = QStringLiteral("KVT.fdb");

}  // namespace

std::string DatabasePath(const QString& Configured, QString* Error) {
  // An empty setting means DefaultFile. A relative name such as "KVT.fdb" goes into the app's
  // local data folder, which is created first. If creating it fails, only Error is filled, and the
  // joined path is still returned.
  const QString name = Configured.isEmpty() ? DefaultFile : Configured;
  // "host:path" and "host/port:path" name a database on a server; absolute paths stand as they are.
  if (QDir::isAbsolutePath(name) || name.contains(QLatin1Char(':'))) return name.toStdString();
  const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  std::error_code error;
  std::filesystem::create_directories(directory.toStdString(), error);
  if (error && Error)
    *Error = Translate(QStringLiteral("DataFolder_NotCreated"))
                 .arg(QDir::toNativeSeparators(directory), QString::fromStdString(error.message()));
  return QDir(directory).filePath(name).toStdString();
}

std::string DatabasePasswordFile(const TSettings& Settings) {
  return QFileInfo(Settings.Path()).dir().filePath(QStringLiteral("database-passwords")).toStdString();
}

platform::TSecretStore DatabaseSecrets(const TSettings& Settings) {
  return platform::TSecretStore({.FallbackFile = DatabasePasswordFile(Settings)});
}

std::optional<std::string> DatabasePassword(const TSettings& Settings, const std::string& Database,
                                            const std::string& User, std::chrono::milliseconds Limit) {
  // State shared with the lookup thread. The shared_ptr keeps it alive after this function returns
  // on timeout, so the detached thread still writes into valid memory.
  struct TAnswer {
    std::mutex Lock;
    std::condition_variable Done;
    bool Ready = false;
    std::optional<std::string> Password;
  };
  auto answer = std::make_shared<TAnswer>();
  std::thread([answer, secrets = DatabaseSecrets(Settings), key = platform::TSecretKey{Database, User}] {
    std::optional<std::string> password;
    try {
      // Any exception from the secret store becomes no password.
      password = secrets.Lookup(key);
    } catch (const std::exception&) {
    }
    std::lock_guard lock(answer->Lock);
    answer->Password = std::move(password);
    answer->Ready = true;
    answer->Done.notify_all();
  }).detach();
  std::unique_lock lock(answer->Lock);
  // After Limit without an answer, Ready is false and Password is still empty, so a hanging
  // keyring yields nullopt. The thread is left to finish on its own.
  answer->Done.wait_for(lock, Limit, [&] { return answer->Ready; });
  return answer->Password;
}

bool TDatabaseChoice::Server() const { return ParseDatabaseName(Database.toStdString()).Remote; }

TDatabaseChoice DatabaseChoiceOf(const TSettings& Settings) {
  // An empty Database setting reads as DefaultFile, the same as Choice gives for a blank file
  // field.
  return {Settings.FDatabase.isEmpty() ? DefaultFile : Settings.FDatabase, Settings.GetSettingS(UserSetting)};
}

TConnectionTest TestDatabaseConnection(const TMSDatabaseSettings& Settings) {
  const bool remote = ParseDatabaseName(Settings.DatabaseName).Remote;
  std::error_code error;
  // A missing local file is no error when its folder exists, because opening then creates it; only
  // a missing folder fails. Server names skip this check.
  if (!remote && !std::filesystem::exists(Settings.DatabaseName, error)) {
    const std::filesystem::path folder = std::filesystem::path(Settings.DatabaseName).parent_path();
    if (std::filesystem::is_directory(folder, error)) return {true, Translate(QStringLiteral("Database_WillBeCreated"))};
    return {false, Translate(QStringLiteral("Database_NoFolder")).arg(QString::fromStdString(folder.string()))};
  }
  try {
    TMSDatabase4720 store(Settings);
    const TStoreFacts facts = store.Facts();
    const auto counts = facts.RowCounts.find("COUNTS");
    // Reports the engine version and the row count of COUNTS, or 0 when the facts have none for
    // it.
    return {true, Translate(QStringLiteral("Database_TestOK"))
                      .arg(QString::fromStdString(facts.Info.EngineVersion))
                      .arg(counts == facts.RowCounts.end() ? 0 : counts->second)};
  } catch (const EStoreOpenError& failure) {
    QString text = QString::fromStdString(failure.what());
    // The engine's own text, when there is any, goes on its own line under the store's message.
    if (!failure.EngineText().empty()) text += QLatin1Char('\n') + QString::fromStdString(failure.EngineText());
    return {false, text};
  } catch (const std::exception& failure) {
    return {false, QString::fromStdString(failure.what())};
  }
}

TDatabaseSection::TDatabaseSection(QWidget* Parent, TSettings* Settings) : QWidget(Parent), FSettings(Settings) {
  setObjectName(QStringLiteral("pnlDatabase"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  rbLocal = new QRadioButton(QStringLiteral("[Database_Local]"), this);
  rbServer = new QRadioButton(QStringLiteral("[Database_Server]"), this);
  edFile = new QLineEdit(this);
  edServer = new QLineEdit(this);
  edServer->setPlaceholderText(QStringLiteral("server:/srv/kvt/KVT.fdb"));
  edUser = new QLineEdit(this);
  edPassword = new QLineEdit(this);
  edPassword->setEchoMode(QLineEdit::Password);
  edPassword->setPlaceholderText(QStringLiteral("[Database_PasswordKept]"));
  btnTest = new QPushButton(QStringLiteral("[Database_Test]"), this);
  lblTestResult = PlainLabel(this);
  lblTestResult->setWordWrap(true);
  lblTestResult->setObjectName(QStringLiteral("lblTestResult"));
  rbLocal->setObjectName(QStringLiteral("rbLocal"));
  rbServer->setObjectName(QStringLiteral("rbServer"));
  edFile->setObjectName(QStringLiteral("edFile"));
  edServer->setObjectName(QStringLiteral("edServer"));
  edUser->setObjectName(QStringLiteral("edUser"));
  edPassword->setObjectName(QStringLiteral("edPassword"));
  btnTest->setObjectName(QStringLiteral("btnTest"));
  grid->addWidget(rbLocal, 0, 0);
  grid->addWidget(edFile, 0, 1);
  grid->addWidget(rbServer, 1, 0);
  grid->addWidget(edServer, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("[Database_User]"), this), 2, 0);
  grid->addWidget(edUser, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("[Database_Password]"), this), 3, 0);
  grid->addWidget(edPassword, 3, 1);
  grid->addWidget(btnTest, 4, 0, Qt::AlignTop);
  grid->addWidget(lblTestResult, 4, 1);
  grid->setColumnStretch(1, 1);
  setTabOrder(rbLocal, edFile);
  setTabOrder(edFile, rbServer);
  setTabOrder(rbServer, edServer);
  setTabOrder(edServer, edUser);
  setTabOrder(edUser, edPassword);
  setTabOrder(edPassword, btnTest);

  // Fills the fields before the signals are connected, so the first fill reports no change.
  Undo();
  const auto changed = [this] {
    UpdateEnabled();
    if (!FFilling && FOnChanged) FOnChanged();
  };
  // Only rbLocal is watched: the two radio buttons are auto-exclusive siblings, so a switch either
  // way toggles rbLocal. toggled also fires from Show's setChecked, and FFilling keeps that from
  // FOnChanged. textEdited fires only on typing.
  connect(rbLocal, &QRadioButton::toggled, this, changed);
  for (QLineEdit* edit : {edFile, edServer, edUser, edPassword}) connect(edit, &QLineEdit::textEdited, this, changed);
  connect(btnTest, &QPushButton::clicked, this, [this] { StartTest(); });
}

QWidget* TDatabaseSection::FirstField() const { return rbLocal; }
QWidget* TDatabaseSection::LastField() const { return btnTest; }

TDatabaseChoice TDatabaseSection::Choice() const {
  // A local choice carries no user, and a blank file field falls back to DefaultFile.
  if (rbLocal->isChecked()) return {edFile->text().trimmed().isEmpty() ? DefaultFile : edFile->text().trimmed(), {}};
  return {edServer->text().trimmed(), edUser->text().trimmed()};
}

void TDatabaseSection::Show(const TDatabaseChoice& Choice) {
  FFilling = true;
  const bool server = Choice.Server();
  rbLocal->setChecked(!server);
  rbServer->setChecked(server);
  // While a server is shown, the file field holds DefaultFile. The password field is always
  // cleared, so a kept password is never displayed.
  edFile->setText(server ? DefaultFile : Choice.Database);
  edServer->setText(server ? Choice.Database : QString());
  edUser->setText(Choice.User);
  edPassword->clear();
  FFilling = false;
  UpdateEnabled();
}

void TDatabaseSection::UpdateEnabled() {
  const bool server = rbServer->isChecked();
  edFile->setEnabled(!server);
  for (QLineEdit* edit : {edServer, edUser, edPassword}) edit->setEnabled(server);
  // The test button stays disabled while a test runs, in either mode.
  btnTest->setEnabled(!Testing());
}

void TDatabaseSection::Undo() {
  Show(FSettings ? DatabaseChoiceOf(*FSettings) : TDatabaseChoice{DefaultFile, {}});
  lblTestResult->clear();
}

bool TDatabaseSection::Apply() {
  // Without settings nothing is written and no restart is reported.
  if (!FSettings) return false;
  const TDatabaseChoice before = DatabaseChoiceOf(*FSettings), now = Choice();
  FSettings->FDatabase = now.Database;
  FSettings->SetSettingS(UserSetting, now.User);
  const std::string password = edPassword->text().toStdString();
  // The typed password leaves the field at once and lives on only in the background job's copy.
  edPassword->clear();
  // A password is stored only for a server choice; one typed for a local file is dropped.
  if (now.Server() && !password.empty()) {
    FPasswordJob = RunInBackground(
        this, [secrets = DatabaseSecrets(*FSettings), key = platform::TSecretKey{now.Database.toStdString(), now.User.toStdString()},
               password](TJobControl&) { return secrets.Store(key, password); });
  }
  // A new password alone also counts as a change. For example, the same server and user with a
  // retyped password gives true.
  return before != now || (now.Server() && !password.empty());
}

void TDatabaseSection::StartTest() {
  // A second click while a test runs is ignored.
  if (Testing()) return;
  const TDatabaseChoice choice = Choice();
  const std::string typed = edPassword->text().toStdString();
  std::optional<platform::TSecretStore> secrets;
  if (FSettings) secrets = DatabaseSecrets(*FSettings);
  TMSDatabaseSettings settings{DatabasePath(choice.Database), choice.User.toStdString(), typed};
  lblTestResult->setText(Translate(QStringLiteral("Database_Testing")));
  // The keyring and the database may both keep the worker waiting; the window stays free.
  FTestJob = RunInBackground(this, [settings, secrets, test = FTest](TJobControl&) mutable {
    // The keyring is asked only for a remote database when nothing was typed. If it finds nothing,
    // the test uses an empty password.
    if (settings.Password.empty() && secrets && ParseDatabaseName(settings.DatabaseName).Remote)
      settings.Password = secrets->Lookup({settings.DatabaseName, settings.User}).value_or("");
    return test(settings);
  });
  FTestJob.OnDone([this](TConnectionTest Result) {
    lblTestResult->setText(Result.Text);
    UpdateEnabled();
  });
  FTestJob.OnFailed([this](const QString& Why) {
    lblTestResult->setText(Why);
    UpdateEnabled();
  });
  // Called after the job starts, so btnTest is disabled while Testing() holds. Both handlers above
  // re-enable it.
  UpdateEnabled();
}

}  // namespace kvt
