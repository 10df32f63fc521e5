/*
 * Serialises the numbered objects as a PDF in one of two layouts. The classic 1.3 layout writes a
 * text cross-reference table and trailer. The compact 1.5 layout packs eligible objects into
 * compressed object streams and indexes everything with a cross-reference stream. AddObject gives
 * objects 1-based numbers in insertion order. Write first encodes every stream still in decoded
 * form, then picks the layout by FWriteMode. Both layouts write size entries into the shared
 * FTrailer, and the compact layout also uses FCatalog.
 */
#include "PDF/UnitPDFWriter.h"

#include <algorithm>
#include <cstdio>

namespace kvt {

namespace {

// The second line is a comment of high-bit bytes that marks the file as binary.
constexpr char Header15[] = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
constexpr char Header13[] = "%PDF-1.3\n%\xE2\xE3\xCF\xD3\n";

// Type 0 is free, 1 is at a byte offset, and 2 lives inside an object stream. Field2 holds the
// offset or the number of the containing stream. Field3 holds the index inside that stream and is
// written as one byte.
struct TXRefEntry {
  uint8_t Type = 0;
  uint64_t Field2 = 0;
  uint32_t Field3 = 0;
};

void WriteIndirect(std::string& Out, int32_t Number, const TPDFObject& Object) {
  Out += std::to_string(Number);
  Out += " 0 obj\n";
  Object.Write(Out);
  Out += "endobj\n";
}

// Only dictionaries whose stream is still decoded are encoded, so an already encoded stream is not
// compressed twice.
void EncodeIfRaw(TPDFObject& Object) {
  if (auto* dict = dynamic_cast<TPDFDictionary*>(&Object); dict && dict->StreamState() == pssDecoded) dict->Encode();
}

// Writes the low Width bytes, most significant first. For example, 0x1234 at width 3 gives 00 12
// 34.
void AppendBigEndian(std::string& Out, uint64_t Value, int Width) {
  for (int i = Width - 1; i >= 0; --i) Out += static_cast<char>((Value >> (8 * i)) & 0xFF);
}

}  // namespace

// Returns the fewest bytes, from 1 to 8, that hold the value. For example, 70000 needs 3 and 0
// needs 1.
int CrossReferenceFieldWidth(uint64_t LargestValue) {
  int width = 1;
  while (width < 8 && (LargestValue >> (8 * width)) != 0) ++width;
  return width;
}

// The returned number is the object's 1-based position, and objects reference it from then on.
int32_t TPDFWriter::AddObject(TPDFObjectPtr Object) {
  FObjects.push_back(std::move(Object));
  return Count();
}

// Number n lives at index n - 1. Zero and negative numbers are refused.
TPDFObject& TPDFWriter::Objects(int32_t Number) const {
  if (Number <= 0 || Number > Count()) throw EPDFError("TPDFWriter.Objects[]: Index out of range");
  return *FObjects[static_cast<std::size_t>(Number - 1)];
}

std::string TPDFWriter::Write() {
  for (auto& object : FObjects) EncodeIfRaw(*object);
  return FWriteMode == wmPDF13 ? WriteClassic() : WriteCompact();
}

std::string TPDFWriter::WriteClassic() {
  std::string out = Header13;
  std::vector<std::size_t> offsets;
  for (int32_t n = 1; n <= Count(); ++n) {
    // Each offset is recorded just before its object is written, because the table needs where "n
    // 0 obj" starts.
    offsets.push_back(out.size());
    WriteIndirect(out, n, Objects(n));
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(Count() + 1) + "\n";
  char line[32];
  // Each entry is exactly 20 bytes. Object 0 heads the free list with generation 65535.
  std::snprintf(line, sizeof line, "%-10.10d %-5.5d f \n", 0, 65535);
  out += line;
  for (const std::size_t offset : offsets) {
    std::snprintf(line, sizeof line, "%10.10zu %5.5d n \n", offset, 0);
    out += line;
  }
  FTrailer.SetInt("Size", Count() + 1);
  out += "trailer\n";
  FTrailer.Write(out);
  out += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The catalog and objects that refuse packing stay top-level. All others go into object streams of
// up to ObjectsPerStream each. The header lists "number offset" pairs, with offsets counted from
// First.
std::string TPDFWriter::WriteCompact() {
  std::string out = Header15;
  const int32_t count = Count();
  std::vector<TXRefEntry> entries(static_cast<std::size_t>(count) + 1);
  // Object 0 is the head of the free list.
  entries[0] = {0, 0, 255};

  // Pack the small objects into object streams, numbered after the document's objects.
  std::vector<std::unique_ptr<TPDFDictionary>> objectStreams;
  std::string header, body;
  int inStream = 0;
  auto closeStream = [&] {
    if (inStream == 0) return;
    auto stream = std::make_unique<TPDFDictionary>();
    stream->SetName("Type", "ObjStm");
    stream->SetInt("N", inStream);
    stream->SetInt("First", static_cast<int32_t>(header.size()));
    stream->SetName("Filter", "FlateDecode");
    stream->SetStream(header + body);
    stream->Encode();
    objectStreams.push_back(std::move(stream));
    header.clear();
    body.clear();
    inStream = 0;
  };
  for (int32_t n = 1; n <= count; ++n) {
    const TPDFObject& object = Objects(n);
    if (n == FCatalog || !object.MayGoInObjectStream()) continue;
    // This is the number the open stream will get when the stream loop writes it after the
    // document's objects.
    const int32_t streamNumber = count + static_cast<int32_t>(objectStreams.size()) + 1;
    entries[static_cast<std::size_t>(n)] = {2, static_cast<uint64_t>(streamNumber), static_cast<uint32_t>(inStream)};
    header += std::to_string(n) + ' ' + std::to_string(body.size()) + ' ';
    object.Write(body);
    if (++inStream == ObjectsPerStream) closeStream();
  }
  // Closes a final, partly filled stream. Nothing happens when no object is pending.
  closeStream();

  // The remaining objects are written directly and indexed by byte offset.
  for (int32_t n = 1; n <= count; ++n) {
    if (entries[static_cast<std::size_t>(n)].Type == 2) continue;
    entries[static_cast<std::size_t>(n)] = {1, out.size(), 0};
    WriteIndirect(out, n, Objects(n));
  }
  for (std::size_t i = 0; i < objectStreams.size(); ++i) {
    entries.push_back({1, out.size(), 0});
    WriteIndirect(out, count + static_cast<int32_t>(i) + 1, *objectStreams[i]);
  }

  // The cross-reference stream takes the number after the last object stream, and its own entry is
  // added before the field width is chosen.
  const int32_t xrefNumber = static_cast<int32_t>(entries.size());
  const uint64_t xrefOffset = out.size();
  entries.push_back({1, xrefOffset, 0});
  // The width covers the largest offset or stream number, including this stream's number and
  // offset.
  uint64_t largest = static_cast<uint64_t>(xrefNumber);
  for (const auto& e : entries) largest = std::max(largest, e.Field2);
  const int width = CrossReferenceFieldWidth(largest);

  std::string table;
  for (const auto& e : entries) {
    table += static_cast<char>(e.Type);
    AppendBigEndian(table, e.Field2, width);
    table += static_cast<char>(e.Field3);
  }
  // The trailer itself becomes the cross-reference stream's dictionary.
  FTrailer.SetName("Type", "XRef");
  FTrailer.SetInt("Size", xrefNumber + 1);
  auto w = std::make_unique<TPDFArray>();
  // The fields are a 1-byte type, width bytes for Field2, and a 1-byte Field3, matching the table
  // built above.
  w->AddInt(1).AddInt(width).AddInt(1);
  FTrailer.Set("W", std::move(w));
  FTrailer.SetName("Filter", "FlateDecode");
  FTrailer.SetStream(std::move(table));
  FTrailer.Encode();
  WriteIndirect(out, xrefNumber, FTrailer);
  out += "startxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
  return out;
}

}  // namespace kvt
