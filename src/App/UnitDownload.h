#pragma once
// Fetching the newest denomination and firmware lists. A download is bounded in time and
// size, accepts only http and https, and fails on HTTP errors; a file is replaced only by
// bytes that were checked, and atomically, so a failed or partial download keeps the old file.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

namespace kvt {

struct TDownloadLimits {
  long FConnectSeconds = 5;
  long FTotalSeconds = 10;
  qsizetype FMaxBytes = 1024 * 1024;
};

// The limits every download uses; tests make them short.
TDownloadLimits DownloadLimits();
void SetDownloadLimits(const TDownloadLimits& Limits);

struct TDownloadResult {
  QByteArray FBytes;  // empty on failure
  QString FError;     // empty on success
  bool Ok() const { return FError.isEmpty(); }
};

// Blocks until the body arrived, a limit was hit or Cancel was set (looked at every 50 ms
// at the latest). Any thread. The user agent is the program's name and version.
TDownloadResult DownloadUrlChecked(const QString& Address, const TDownloadLimits& Limits = DownloadLimits(),
                                   const std::atomic<bool>* Cancel = nullptr);
// "KVT/<version>".
QString DownloadUserAgent();
// The body, or empty bytes on any failure.
QByteArray DownloadUrl(const QString& Address);

// Decides whether downloaded bytes are what the file should hold (for the lists: a ZIP
// archive with the expected entry). An empty text means acceptable; otherwise the reason.
using TDownloadValidator = std::function<QString(const QByteArray& Bytes)>;

// Checks with Validator and replaces FileName atomically. False (old file kept) on any failure.
bool ReplaceFileChecked(const QString& FileName, const QByteArray& Bytes, const TDownloadValidator& Validator,
                        QString* Error = nullptr);

// The lists' files in the application data directory.
QString DenominationsFile();
QString FirmwareFile();

// One list to fetch: where from, which file it replaces, the entry the archive must hold.
struct TListDownload {
  QString Address;
  QString FileName;
  QString EntryPattern;
};

// The region's denomination list, respectively the firmware list, at the addresses the
// translation table gives ("RegionLink_<region>", "FirmwareLink"). Nothing when the
// program was started with "NODOWNLOAD", no region is chosen or the table has no address.
// GUI thread (the table is read here, so the fetch need not).
std::optional<TListDownload> DenominationsDownload(int Region);
std::optional<TListDownload> FirmwareDownload();

// Downloads the list and replaces its file when the bytes pass the check; true when the
// file was replaced; when it failed, Error says why. Blocks for up to the download limits:
// run it as background work.
bool FetchList(const TListDownload& List, const std::atomic<bool>* Cancel = nullptr, QString* Error = nullptr);

// Both steps at once, blocking (tools and tests).
bool GetLatestDenominations(int Region, QString* Error = nullptr);
bool GetLatestFirmware(QString* Error = nullptr);

// The program's first command-line argument was "NODOWNLOAD".
bool DownloadsDisabled();

}  // namespace kvt
