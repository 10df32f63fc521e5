#pragma once
// What every test suite that runs the program's modules sets up first.

#include <QByteArray>
#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <filesystem>

#include "App/AppTestSupport.h"
#include "App/UnitAppErrors.h"
#include "Store/FirebirdTestSupport.h"

namespace kvt::test {

// The program's own application object (it catches what event handlers raise), the
// engine's private lock directory before its first use, and the names the settings and
// data paths follow.
inline void SetUpProgramTestSuite() {
  EnsureAppTestEnvironment([](int& argc, char** argv) -> QApplication* { return new TKvtApplication(argc, argv); });
  TestRoot();
  QCoreApplication::setOrganizationName(QStringLiteral("Vardane"));
  QCoreApplication::setApplicationName(QStringLiteral("KVT"));
}

// The program sees only the ports declared in Dir (a simulator's private directory).
inline void DeclarePortsIn(const std::filesystem::path& Dir) {
  std::filesystem::create_directories(Dir);
  qputenv("KVT_PORTS_DIR", QByteArray::fromStdString(Dir.string()));
}

// A settings file that names the database and has a region chosen.
inline void WriteProgramSettings(const QString& Path, const std::filesystem::path& Database) {
  QSettings ini(Path, QSettings::IniFormat);
  ini.setValue(QStringLiteral("Strings/Database"), QString::fromStdString(Database.string()));
  ini.setValue(QStringLiteral("Integers/Region"), 1);
}

}  // namespace kvt::test
