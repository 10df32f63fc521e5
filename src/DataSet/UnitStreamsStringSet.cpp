// TAnsiStringSet: a set of 8-bit strings over a one-field dataset.
#include "DataSet/UnitStreams.h"

namespace kvt {

// Sorted chooses one of two field specs for the single Value field and is also kept in FSorted, so
// AsArray walks index 0 when sorted and passes -1 otherwise.
TAnsiStringSet::TAnsiStringSet(bool Sorted)
    : FData(CreateMemDataSet("AnsiStringSet", Sorted ? "Value:astr*" : "Value:astr#")), FSorted(Sorted) {}

TMemRecord* TAnsiStringSet::Find(std::string_view S) const { return FData->ByAnsiBuffer(0, S.data(), S.size()); }

bool TAnsiStringSet::Add(const TAnsiString& S) {
  // Duplicates are rejected: adding a string that is already present returns false and leaves the
  // set as it was.
  if (Find(S.view())) return false;
  FData->AddRecord()->SetAnsiStringField(0, S);
  return true;
}

bool TAnsiStringSet::Remove(std::string_view S) {
  TMemRecord* rec = Find(S);
  // A string that is not in the set returns false and changes nothing.
  if (!rec) return false;
  rec->Free();
  return true;
}

bool TAnsiStringSet::InSet(std::string_view S) const { return Find(S) != nullptr; }

void TAnsiStringSet::Clear() { FData->Clear(); }

int TAnsiStringSet::Count() const noexcept { return FData->GetRecordCount(); }

std::vector<TAnsiString> TAnsiStringSet::AsArray() const {
  std::vector<TAnsiString> result;
  result.reserve(static_cast<std::size_t>(Count()));
  // Reserving Count() entries up front means the loop never reallocates.
  for (TMemRecord* rec : FData->All(FSorted ? 0 : -1)) result.push_back(rec->GetAnsiStringField(0));
  return result;
}

void TAnsiStringSet::SaveToStream(TStream& Stream) const {
  TWriteOnlyBufferStream out(Stream);
  // Writes one line per string, each ended by CR LF, in AsArray order; an empty set writes nothing
  // before Close.
  for (const TAnsiString& s : AsArray()) {
    out.WriteBuffer(s.data(), s.size());
    out.WriteBuffer("\r\n", 2);
  }
  out.Close();
}

void TAnsiStringSet::SaveToFile(const std::string& FileName) const {
  TAtomicFileStream file(FileName);
  // Commit runs only after SaveToStream returns, so an exception thrown while writing skips it.
  SaveToStream(file);
  file.Commit();
}

// If an equal string is already stored, S is replaced by the stored string; otherwise S itself is
// added, so later calls with equal text get that entry back.
void TAnsiStringSet::UnDouble(TAnsiString& S) {
  if (TMemRecord* rec = Find(S.view())) {
    S = rec->GetAnsiStringField(0);
    return;
  }
  FData->AddRecord()->SetAnsiStringField(0, S);
}

TAnsiString TAnsiStringSet::UnDouble(std::string_view S) {
  if (TMemRecord* rec = Find(S)) return rec->GetAnsiStringField(0);
  // The view is copied into a new string, which is both stored and returned.
  TAnsiString copy(S);
  FData->AddRecord()->SetAnsiStringField(0, copy);
  return copy;
}

}  // namespace kvt
