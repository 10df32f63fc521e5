/*
 * Answers questions about a ZIP archive held in a byte array. Each call parses the bytes afresh
 * through TZipFileReader, with a 16 MB cap on any inflated entry. Errors from the reader arrive as
 * exceptions: CheckZipWithEntry turns them into reason text and ReadZipEntry into an empty result.
 */
#include "App/UnitListArchive.h"

#include <QRegularExpression>

#include <exception>

#include "DataSet/Archive/UnitZip.h"

namespace kvt {

namespace {

// A list file is small; anything that inflates beyond this is not one of ours.
constexpr uint64_t MaxListEntrySize = 16 * 1024 * 1024;

// The archive's stored name bytes are decoded as UTF-8 for matching.
QString EntryName(const TZipRecord& Entry) {
  const auto name = Entry.FileName().view();
  return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

}  // namespace

QString CheckZipWithEntry(const QByteArray& Archive, const QString& Pattern) {
  // The wildcard becomes an anchored regular expression, so the whole name must match.
  const QRegularExpression match(QRegularExpression::wildcardToRegularExpression(Pattern));
  try {
    TZipFileReader zip(Archive.constData(), std::size_t(Archive.size()));
    zip.SetMaxFileSize(MaxListEntrySize);
    for (TMemRecord* record : zip.Files()->All()) {
      const auto* entry = static_cast<const TZipRecord*>(record);
      if (!match.match(EntryName(*entry)).hasMatch()) continue;
      // Inflating checks the length and the CRC-32: a damaged entry is no list.
      zip.GetFile(entry);
      return {};
    }
  } catch (const std::exception& e) {
    // The reason text is the reader's exception message.
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("the ZIP archive lacks %1").arg(Pattern);
}

std::optional<QByteArray> ReadZipEntry(const QByteArray& Archive, const QString& Name) {
  try {
    TZipFileReader zip(Archive.constData(), std::size_t(Archive.size()));
    zip.SetMaxFileSize(MaxListEntrySize);
    const QByteArray name = Name.toUtf8();
    // The name must match exactly, with no wildcard.
    const TZipRecord* entry = zip.GetZipFileInfo(std::string_view(name.constData(), std::size_t(name.size())));
    if (!entry) return std::nullopt;
    const std::vector<uint8_t> bytes = zip.GetFile(entry);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  } catch (const std::exception&) {
    // A damaged archive and a missing entry both come back empty, so callers cannot tell them
    // apart.
    return std::nullopt;
  }
}

}  // namespace kvt
