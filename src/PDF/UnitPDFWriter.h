#pragma once
// TPDFWriter: numbers the indirect objects of a document and writes the file. The reports
// use PDF 1.5 layout: small objects packed 255 to a compressed object stream, the rest at
// their own offsets, and a compressed cross-reference stream that carries the trailer.
// The classic layout (PDF 1.3, plain cross-reference table) is kept for readers that need it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PDF/UnitPDFObjects.h"

namespace kvt {

enum TPDFWriteMode { wmPDF13 = 0, wmPDF15 = 1 };

class TPDFWriter {
public:
  static constexpr int ObjectsPerStream = 255;

  explicit TPDFWriter(TPDFWriteMode Mode = wmPDF15) : FWriteMode(Mode) {}

  // Adds an indirect object and returns its number (1, 2, ...; generation 0).
  int32_t AddObject(TPDFObjectPtr Object);
  template <class T>
  T& Add(std::unique_ptr<T> Object, int32_t& Number) {
    T& ref = *Object;
    Number = AddObject(std::move(Object));
    return ref;
  }
  TPDFObject& Objects(int32_t Number) const;
  int32_t Count() const { return static_cast<int32_t>(FObjects.size()); }
  TPDFDictionary& Trailer() { return FTrailer; }
  // The catalog must be readable before any object stream is parsed.
  void SetCatalog(int32_t Number) { FCatalog = Number; }

  // Encodes every raw stream and writes the whole file. The writer's objects are left
  // as they are (object streams are built aside), so a second call gives the same bytes.
  std::string Write();

private:
  std::string WriteClassic();
  std::string WriteCompact();

  std::vector<TPDFObjectPtr> FObjects;
  TPDFDictionary FTrailer;
  TPDFWriteMode FWriteMode;
  int32_t FCatalog = 0;
};

// Bytes needed for the middle field of a cross-reference stream entry: enough for every
// byte offset (the cross-reference stream's own included) and every object number.
int CrossReferenceFieldWidth(uint64_t LargestValue);

}  // namespace kvt
