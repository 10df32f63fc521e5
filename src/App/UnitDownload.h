#pragma once
// Fetching the newest denomination and firmware lists. A download is bounded in time and
// size, accepts only http and https, and fails on HTTP errors; a file is replaced only by
// bytes that were checked, and atomically, so a failed or partial download keeps the old file.

#include <QByteArray>
#include <QString>

#include <functional>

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

// Blocks until the body arrived or a limit was hit.
TDownloadResult DownloadUrlChecked(const QString& Address, const TDownloadLimits& Limits = DownloadLimits());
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

// Downloads the region's denomination list, respectively the firmware list, from the
// addresses the translation table gives ("RegionLink_<region>", "FirmwareLink"), and
// replaces the local file when the bytes pass the check. Nothing happens when the program
// was started with "NODOWNLOAD" or no region is chosen. True when the file was replaced;
// when a download was tried and failed, Error says why (it stays empty otherwise).
bool GetLatestDenominations(int Region, QString* Error = nullptr);
bool GetLatestFirmware(QString* Error = nullptr);

// The program's first command-line argument was "NODOWNLOAD".
bool DownloadsDisabled();

}  // namespace kvt
