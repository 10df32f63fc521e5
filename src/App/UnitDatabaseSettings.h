#pragma once
// The database section of the settings frame: a local file (the default) or a database on
// a server with its user and password, and "Test connection". The password goes to the
// desktop's keyring (a user-only file where no keyring runs), never into the settings
// file; every keyring and database call runs off the GUI thread. A changed database takes
// effect after a restart.
//
// Settings: "Database" (the file, or "host:path" / "host/port:path"), "DatabaseUser".

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "App/UnitBackgroundWork.h"
#include "Platform/UnitSecretStore.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kvt {

class TSettings;
struct TMSDatabaseSettings;

// The count store's database: the settings' name, a relative one taken from the
// program's data directory, which is created. When that directory cannot be created,
// Error (if given) says so and why, in the user's language.
std::string DatabasePath(const QString& Configured, QString* Error = nullptr);

// The user-only file that keeps passwords where no keyring runs: beside the settings file.
std::string DatabasePasswordFile(const TSettings& Settings);
platform::TSecretStore DatabaseSecrets(const TSettings& Settings);

// The password of the settings' database, looked up on a thread of its own: the start-up
// waits for it at most Limit (a keyring that never answers must not keep the program from
// starting: the server then refuses the login, which the program tells).
std::optional<std::string> DatabasePassword(const TSettings& Settings, const std::string& Database,
                                            const std::string& User, std::chrono::milliseconds Limit);

// The connection the settings name, without the password.
struct TDatabaseChoice {
  QString Database;  // a file, or a server name
  QString User;      // for a server; empty: the installation's
  bool Server() const;
  bool operator==(const TDatabaseChoice&) const = default;
};
TDatabaseChoice DatabaseChoiceOf(const TSettings& Settings);

// What "Test connection" found: empty when it connected (Facts says what it found there);
// else the store's words and the engine's own text.
struct TConnectionTest {
  bool Connected = false;
  QString Text;
};
// Blocking (a worker's): opens the database as the program would, without creating it.
TConnectionTest TestDatabaseConnection(const TMSDatabaseSettings& Settings);

class TDatabaseSection : public QWidget {
public:
  TDatabaseSection(QWidget* Parent, TSettings* Settings);

  // The user changed something.
  std::function<void()> FOnChanged;
  // Replaces the connection test (tests); runs on a worker.
  std::function<TConnectionTest(const TMSDatabaseSettings&)> FTest = TestDatabaseConnection;

  // Writes the choice into the settings (the caller saves them) and hands a new password
  // to the keyring in the background. True when the database changed: it takes effect
  // after a restart.
  bool Apply();
  // Back to what the settings hold.
  void Undo();
  // A connection test runs (the frame must not be left meanwhile).
  bool Testing() const { return FTestJob.Running(); }
  const TJob<TConnectionTest>& TestJob() const { return FTestJob; }
  const TJob<platform::TSecretPlace>& PasswordJob() const { return FPasswordJob; }
  void StartTest();
  QWidget* FirstField() const;
  QWidget* LastField() const;

  QRadioButton* rbLocal = nullptr;
  QRadioButton* rbServer = nullptr;
  QLineEdit* edFile = nullptr;
  QLineEdit* edServer = nullptr;
  QLineEdit* edUser = nullptr;
  QLineEdit* edPassword = nullptr;
  QPushButton* btnTest = nullptr;
  QLabel* lblTestResult = nullptr;

private:
  TDatabaseChoice Choice() const;
  void Show(const TDatabaseChoice& Choice);
  void UpdateEnabled();

  TSettings* FSettings;
  TJob<TConnectionTest> FTestJob;
  TJob<platform::TSecretPlace> FPasswordJob;
  bool FFilling = false;
};

}  // namespace kvt
