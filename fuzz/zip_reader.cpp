// Fuzz target: the ZIP reader on arbitrary bytes. Every input must end in a result or
// an EZipException; crashes, sanitizer reports and leaks are findings.
#include <cstddef>
#include <cstdint>

#include "DataSet/Archive/UnitZip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  try {
    kvt::TZipFileReader reader(Data, Size);
    reader.SetMaxFileSize(1 << 20);
    for (kvt::TMemRecord* r : reader.Files()->All()) {
      auto* rec = static_cast<kvt::TZipRecord*>(r);
      try {
        reader.GetFile(rec);
        if (rec->FMethod == 0) reader.GetFileMap(rec);
      } catch (const kvt::EZipException&) {
      }
      try {
        kvt::ZipExtractPath("out", rec->FileName().view());
      } catch (const kvt::EZipException&) {
      }
    }
  } catch (const kvt::EZipException&) {
  }
  return 0;
}
