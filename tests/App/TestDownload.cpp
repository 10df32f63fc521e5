// List downloads against a local HTTP server: only a whole archive with the expected entry
// replaces the file; errors, oversized answers, truncated archives, web pages and a server
// that never answers keep the old file.

#include <QFile>
#include <QProcess>

#include <atomic>
#include <thread>

#include "App/AppTestSupport.h"
#include "App/UnitDownload.h"
#include "App/UnitListArchive.h"
#include "App/UnitTranslate.h"
#include "App/UnitVersion.h"

namespace kvt::test {
namespace {

class DownloadTest : public TAppTest {
protected:
  static inline QProcess* FServer = nullptr;
  static inline QString FBase;

  static void SetUpTestSuite() {
    TAppTest::SetUpTestSuite();
    SetDownloadLimits({1, 1, 1024 * 1024});
    FServer = new QProcess;
    FServer->start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KVT_SOURCE_DIR "/tests/App/list_server.py")});
    if (FServer->waitForStarted() && FServer->waitForReadyRead(30000))
      FBase = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(FServer->readLine().trimmed()));
  }
  static void TearDownTestSuite() {
    FServer->closeWriteChannel();
    if (!FServer->waitForFinished(5000)) FServer->kill();
    delete FServer;
  }
  void SetUp() override { ASSERT_FALSE(FBase.isEmpty()) << "the local list server did not start"; }
  void TearDown() override { ResetTranslations(); }

  static QString Url(const char* Path) { return FBase + QLatin1String(Path); }
};

TEST_F(DownloadTest, AnswersAndTheirOutcome) {
  struct TCase {
    const char* Path;
    bool Downloads;  // the transfer itself succeeds
    bool Replaces;   // the bytes pass the denomination list's check
  };
  const TCase cases[] = {
      {"/denoms.zip", true, true},   {"/big.zip", false, false},      {"/missing.zip", false, false},
      {"/truncated.zip", true, false}, {"/other.zip", true, false},   {"/page.html", true, false},
  };
  const QString file = AppTestDataDir() + QStringLiteral("/case.dat");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    QFile::remove(file);
    const TDownloadResult result = DownloadUrlChecked(Url(c.Path));
    EXPECT_EQ(result.Ok(), c.Downloads) << result.FError.toStdString();
    EXPECT_EQ(result.Ok(), !result.FBytes.isEmpty());
    const bool replaced = ReplaceFileChecked(file, result.FBytes, [](const QByteArray& B) {
      return CheckZipWithEntry(B, QStringLiteral("denoms.mds"));
    });
    EXPECT_EQ(replaced, c.Replaces);
    EXPECT_EQ(QFile::exists(file), c.Replaces);
  }
}

TEST_F(DownloadTest, SilentServerEndsAtTheTimeLimit) {
  TSilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  const TDownloadResult result = DownloadUrlChecked(silent.Url());
  EXPECT_FALSE(result.Ok());
  EXPECT_TRUE(result.FBytes.isEmpty());
}

// A download waiting on a server that never answers ends as soon as it is cancelled, long
// before its limits (which here would take half a minute).
TEST_F(DownloadTest, CancelEndsAWaitingDownload) {
  TSilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  std::atomic<bool> cancel = false;
  TDownloadResult result;
  std::thread download([&] { result = DownloadUrlChecked(silent.Url(), {30, 30, 1024}, &cancel); });
  ASSERT_TRUE(silent.AwaitConnection());
  cancel = true;
  download.join();
  EXPECT_FALSE(result.Ok());
  EXPECT_EQ(result.FError, QStringLiteral("cancelled"));
}

TEST_F(DownloadTest, TheUserAgentIsTheProgramsNameAndVersion) {
  const TDownloadResult result = DownloadUrlChecked(Url("/agent"));
  ASSERT_TRUE(result.Ok()) << result.FError.toStdString();
  EXPECT_EQ(QString::fromUtf8(result.FBytes), QStringLiteral("KVT/") + FileVersionText());
}

TEST_F(DownloadTest, OnlyWebAddressesAreFetched) {
  for (const char* address : {"file:///etc/passwd", "ftp://127.0.0.1/x", "relative/path", ""}) {
    const TDownloadResult result = DownloadUrlChecked(QString::fromLatin1(address));
    EXPECT_FALSE(result.Ok()) << address;
  }
}

// The whole path the program takes: the address from the table, the check, the atomic
// replacement; a bad answer later keeps the good file.
TEST_F(DownloadTest, LatestListsReplaceOnlyAGoodFile) {
  UseTranslationTable(MakeTranslationTable({
      {"RegionLink_1", Url("/denoms.zip").toUtf8().constData(), "", ""},
      {"RegionLink_2", Url("/truncated.zip").toUtf8().constData(), "", ""},
      {"RegionLink_3", Url("/missing.zip").toUtf8().constData(), "", ""},
      {"FirmwareLink", Url("/firmware.zip").toUtf8().constData(), "", ""},
  }));
  QFile::remove(DenominationsFile());
  EXPECT_FALSE(GetLatestDenominations(0));  // no region chosen: nothing fetched
  ASSERT_TRUE(GetLatestDenominations(1));
  QFile good(DenominationsFile());
  ASSERT_TRUE(good.open(QIODevice::ReadOnly));
  const QByteArray before = good.readAll();
  good.close();
  EXPECT_FALSE(GetLatestDenominations(2));
  EXPECT_FALSE(GetLatestDenominations(3));
  EXPECT_FALSE(GetLatestDenominations(4));  // no address for the region
  ASSERT_TRUE(good.open(QIODevice::ReadOnly));
  EXPECT_EQ(good.readAll(), before);
  EXPECT_EQ(ReadZipEntry(before, QStringLiteral("denoms2_enEN.txt")), QByteArray("Denominations 2026-11\n"));
  EXPECT_TRUE(GetLatestFirmware());
  EXPECT_TRUE(QFile::exists(FirmwareFile()));
}

}  // namespace
}  // namespace kvt::test
