/*
 * Downloads list files over http or https with libcurl under size, time and redirect limits. It
 * replaces a local copy only with an answer that passes a check. DownloadUrlChecked runs one
 * transfer, Perform lets a cancel flag stop it, and ReplaceFileChecked validates the bytes and
 * then commits them through QSaveFile. FetchList chains these steps for a TListDownload, using the
 * lock-guarded current limits. DenominationsDownload and FirmwareDownload build their
 * TListDownload from a translated link key and a file in the app data folder. The first argument
 * NODOWNLOAD turns them all off.
 */
#include "App/UnitDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "App/UnitListArchive.h"
#include "App/UnitTranslate.h"
#include "App/UnitVersion.h"

namespace kvt {

namespace {

// Every read and write of CurrentLimits goes through this lock.
std::mutex LimitsLock;
TDownloadLimits CurrentLimits;

struct TCurlBody {
  QByteArray FBytes;
  qsizetype FMax = 0;
  bool FTooLarge = false;
};

size_t CurlWrite(char* Data, size_t Size, size_t Count, void* User) {
  auto* body = static_cast<TCurlBody*>(User);
  const qsizetype n = static_cast<qsizetype>(Size * Count);
  // Example: with FMax 1000 and 900 bytes kept, a 200-byte chunk makes 1100 and stops the
  // transfer. FTooLarge tells this case apart from other write errors.
  if (body->FBytes.size() + n > body->FMax) {
    body->FTooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  body->FBytes.append(Data, n);
  return Size * Count;
}

void CurlGlobalInit() {
  static std::once_flag once;
  // curl_global_init runs once per process, however many threads download.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString ListFile(const QString& Name) {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/') + Name;
}

std::optional<TListDownload> ListDownload(const QString& LinkKey, const QString& FileName, const QString& EntryPattern) {
  if (DownloadsDisabled()) return std::nullopt;
  const QString address = Translate(LinkKey);
  // Translate gives back the key itself when it has no entry, so an equal answer means no link is
  // configured.
  if (address.isEmpty() || address == LinkKey) return std::nullopt;  // not in the table: nothing to fetch
  return TListDownload{address, FileName, EntryPattern};
}

// Runs curl's transfer in steps of at most 50 ms, so that Cancel is seen soon.
CURLcode Perform(CURL* Easy, const std::atomic<bool>* Cancel) {
  if (!Cancel) return curl_easy_perform(Easy);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), Easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // Stays as aborted when the loop ends through Cancel before curl reports the transfer done.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int running = 1;
  while (running > 0 && !Cancel->load(std::memory_order_relaxed)) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // The 50 ms poll timeout bounds how long a cancel waits to be noticed.
    if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  // The easy handle is detached before the multi handle is cleaned up, so the caller can still
  // query it.
  curl_multi_remove_handle(multi.get(), Easy);
  return result;
}

}  // namespace

TDownloadLimits DownloadLimits() {
  std::lock_guard guard(LimitsLock);
  return CurrentLimits;
}

void SetDownloadLimits(const TDownloadLimits& Limits) {
  std::lock_guard guard(LimitsLock);
  CurrentLimits = Limits;
}

QString DownloadUserAgent() { return QStringLiteral("KVT/") + FileVersionText(); }

TDownloadResult DownloadUrlChecked(const QString& Address, const TDownloadLimits& Limits, const std::atomic<bool>* Cancel) {
  const QUrl url(Address);
  const QString scheme = url.scheme().toLower();
  // Only http and https pass here, and the two protocol options below hold redirects to the same.
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return {{}, QStringLiteral("only http and https addresses are fetched")};
  CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {{}, QStringLiteral("no download session")};
  TCurlBody body;
  body.FMax = Limits.FMaxBytes;
  char errorText[CURL_ERROR_SIZE] = {};
  const QByteArray encoded = url.toEncoded();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, encoded.constData());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, Limits.FConnectSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, Limits.FTotalSeconds);
  // Lets curl refuse an answer whose announced size is already over the limit. CurlWrite catches
  // bodies that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Limits.FMaxBytes));
  const QByteArray agent = DownloadUserAgent().toUtf8();
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.constData());
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);  // always fetch anew, never a cached answer
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // errorText must outlive the transfer. Its text is preferred over the generic message for rc.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = Perform(c, Cancel);
  // A cancel wins over any other outcome, even a finished transfer.
  if (Cancel && Cancel->load()) return {{}, QStringLiteral("cancelled")};
  if (body.FTooLarge || rc == CURLE_FILESIZE_EXCEEDED) return {{}, QStringLiteral("the answer is larger than allowed")};
  if (rc != CURLE_OK)
    return {{}, QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(rc))};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // FAILONERROR already turns statuses of 400 and up into errors. Here any status other than 200
  // is refused.
  if (status != 200) return {{}, QStringLiteral("HTTP status %1").arg(status)};
  if (body.FBytes.isEmpty()) return {{}, QStringLiteral("empty answer")};
  return {std::move(body.FBytes), {}};
}

// Drops the error text, so any failure gives an empty array.
QByteArray DownloadUrl(const QString& Address) { return DownloadUrlChecked(Address).FBytes; }

bool ReplaceFileChecked(const QString& FileName, const QByteArray& Bytes, const TDownloadValidator& Validator,
                        QString* Error) {
  auto fail = [&](const QString& Why) {
    if (Error) *Error = Why;
    return false;
  };
  if (Bytes.isEmpty()) return fail(QStringLiteral("no data"));
  // The validator sees the bytes before anything on disk is touched.
  if (Validator)
    if (const QString why = Validator(Bytes); !why.isEmpty()) return fail(why);
  QDir().mkpath(QFileInfo(FileName).absolutePath());
  // QSaveFile writes to a temporary file and replaces FileName only on commit, so a failed write
  // keeps the old list.
  QSaveFile file(FileName);
  if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
  if (file.write(Bytes) != Bytes.size()) return fail(file.errorString());
  if (!file.commit()) return fail(file.errorString());
  return true;
}

QString DenominationsFile() { return ListFile(QStringLiteral("denominations.dat")); }
QString FirmwareFile() { return ListFile(QStringLiteral("firmwareversion.dat")); }

bool DownloadsDisabled() {
  const QStringList args = QCoreApplication::arguments();
  // Only the first argument after the program name is checked.
  return args.size() > 1 && args[1] == QLatin1String("NODOWNLOAD");
}

std::optional<TListDownload> DenominationsDownload(int Region) {
  // Region 0 has no list.
  if (Region == 0) return std::nullopt;
  return ListDownload(QStringLiteral("RegionLink_%1").arg(Region), DenominationsFile(), QStringLiteral("denoms.mds"));
}

std::optional<TListDownload> FirmwareDownload() {
  return ListDownload(QStringLiteral("FirmwareLink"), FirmwareFile(), QStringLiteral("firmwares_*.txt"));
}

bool FetchList(const TListDownload& List, const std::atomic<bool>* Cancel, QString* Error) {
  const TDownloadResult result = DownloadUrlChecked(List.Address, DownloadLimits(), Cancel);
  if (!result.Ok()) {
    qWarning("Download %s: %s", qPrintable(List.Address), qPrintable(result.FError));
    if (Error) *Error = result.FError;
    return false;
  }
  QString error;
  const bool replaced = ReplaceFileChecked(
      List.FileName, result.FBytes, [&](const QByteArray& B) { return CheckZipWithEntry(B, List.EntryPattern); }, &error);
  if (!replaced) qWarning("Download %s: %s", qPrintable(List.Address), qPrintable(error));
  if (!replaced && Error) *Error = error;
  return replaced;
}

bool GetLatestDenominations(int Region, QString* Error) {
  const std::optional<TListDownload> list = DenominationsDownload(Region);
  // Blocking and not cancellable. It also returns false when there is nothing to fetch, and then
  // leaves Error unset.
  return list && FetchList(*list, nullptr, Error);
}

bool GetLatestFirmware(QString* Error) {
  const std::optional<TListDownload> list = FirmwareDownload();
  return list && FetchList(*list, nullptr, Error);
}

}  // namespace kvt
