#include "App/UnitListArchive.h"

#include <QRegularExpression>

#include <zlib.h>

#include <functional>

namespace kvt {

namespace {

constexpr quint32 LocalSignature = 0x04034b50;
constexpr quint32 CentralSignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr qsizetype EndRecordSize = 22;
constexpr qsizetype MaxEntrySize = 16 * 1024 * 1024;

quint32 ZipLe32(const QByteArray& B, qsizetype At) {
  const auto* p = reinterpret_cast<const uchar*>(B.constData() + At);
  return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint16 ZipLe16(const QByteArray& B, qsizetype At) {
  const auto* p = reinterpret_cast<const uchar*>(B.constData() + At);
  return quint16(p[0] | p[1] << 8);
}

struct TZipEntry {
  QString FName;
  int FMethod = 0;
  qsizetype FData = 0;  // offset of the entry's data
  qsizetype FCompressed = 0;
  qsizetype FSize = 0;
};

// Walks the central directory; Visit answers true to stop. Returns the reason the archive
// is unusable, or empty.
QString WalkZip(const QByteArray& B, const std::function<bool(const TZipEntry&)>& Visit) {
  if (B.size() < EndRecordSize || ZipLe32(B, 0) != LocalSignature) return QStringLiteral("not a ZIP archive");
  qsizetype end = -1;
  const qsizetype lowest = std::max<qsizetype>(0, B.size() - EndRecordSize - 0xFFFF);
  for (qsizetype at = B.size() - EndRecordSize; at >= lowest && end < 0; --at)
    if (ZipLe32(B, at) == EndSignature) end = at;
  if (end < 0) return QStringLiteral("the ZIP archive is incomplete");
  const int entries = ZipLe16(B, end + 10);
  qsizetype at = ZipLe32(B, end + 16);
  if (at + qsizetype(ZipLe32(B, end + 12)) > end) return QStringLiteral("the ZIP directory is damaged");
  for (int i = 0; i < entries; ++i) {
    if (at + 46 > end || ZipLe32(B, at) != CentralSignature) return QStringLiteral("the ZIP directory is damaged");
    TZipEntry e;
    e.FMethod = ZipLe16(B, at + 10);
    e.FCompressed = ZipLe32(B, at + 20);
    e.FSize = ZipLe32(B, at + 24);
    const int nameLength = ZipLe16(B, at + 28);
    const qsizetype next = at + 46 + nameLength + ZipLe16(B, at + 30) + ZipLe16(B, at + 32);
    const qsizetype local = ZipLe32(B, at + 42);
    if (next > end) return QStringLiteral("the ZIP directory is damaged");
    e.FName = QString::fromUtf8(B.constData() + at + 46, nameLength);
    if (local + 30 > end || ZipLe32(B, local) != LocalSignature) return QStringLiteral("the ZIP entry is damaged");
    e.FData = local + 30 + ZipLe16(B, local + 26) + ZipLe16(B, local + 28);
    if (e.FData + e.FCompressed > end) return QStringLiteral("the ZIP entry is incomplete");
    if (Visit(e)) return {};
    at = next;
  }
  return {};
}

std::optional<QByteArray> Inflate(const QByteArray& B, const TZipEntry& E) {
  if (E.FSize > MaxEntrySize) return std::nullopt;
  QByteArray out(E.FSize, Qt::Uninitialized);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(B.constData() + E.FData));
  z.avail_in = static_cast<uInt>(E.FCompressed);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.total_out == static_cast<uLong>(E.FSize);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

QString CheckZipWithEntry(const QByteArray& Archive, const QString& Pattern) {
  const QRegularExpression match(QRegularExpression::wildcardToRegularExpression(Pattern));
  bool found = false;
  const QString error = WalkZip(Archive, [&](const TZipEntry& e) { return found = match.match(e.FName).hasMatch(); });
  if (!error.isEmpty()) return error;
  return found ? QString() : QStringLiteral("the ZIP archive lacks %1").arg(Pattern);
}

std::optional<QByteArray> ReadZipEntry(const QByteArray& Archive, const QString& Name) {
  std::optional<QByteArray> data;
  WalkZip(Archive, [&](const TZipEntry& e) {
    if (e.FName != Name) return false;
    if (e.FMethod == 0 && e.FCompressed == e.FSize) data = Archive.mid(e.FData, e.FSize);
    else if (e.FMethod == 8) data = Inflate(Archive, e);
    return true;
  });
  return data;
}

}  // namespace kvt
