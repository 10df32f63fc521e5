#pragma once
// The two questions the application asks of a downloaded list archive (the denomination and
// firmware lists are ZIP archives held in memory, at most 1 MB), answered by the checked
// ZIP reader of the dataset library.

#include <QByteArray>
#include <QString>

#include <optional>

namespace kvt {

// Empty when the archive is whole and holds an entry matching Pattern (a wildcard such as
// "firmwares_*.txt") whose data lie inside the bytes; otherwise the reason.
QString CheckZipWithEntry(const QByteArray& Archive, const QString& Pattern);

// The uncompressed bytes of the entry named Name; nothing when the archive is damaged, the
// entry is missing, or its method is neither stored nor deflated.
std::optional<QByteArray> ReadZipEntry(const QByteArray& Archive, const QString& Name);

}  // namespace kvt
