// File layout: object streams, the cross-reference stream and its field widths, checked by
// qpdf and Ghostscript.
#include <gtest/gtest.h>

#include <random>

#include "PDFTestSupport.h"
#include "PDF/UnitPDFWriter.h"

namespace kvt {
namespace {

using namespace kvt::test;

// A minimal one-page document: catalog, page tree, page, empty content.
TPDFWriter MinimalDocument(TPDFWriteMode Mode) {
  // The hard-coded references 1 to 4 assume AddObject numbers objects from 1 in the order added:
  // catalog, pages, page, content.
  TPDFWriter writer(Mode);
  auto catalog = std::make_unique<TPDFDictionary>();
  catalog->SetName("Type", "Catalog").SetRef("Pages", 2);
  writer.SetCatalog(writer.AddObject(std::move(catalog)));
  auto pages = std::make_unique<TPDFDictionary>();
  pages->SetName("Type", "Pages").SetInt("Count", 1);
  auto kids = std::make_unique<TPDFArray>();
  kids->AddRef(3);
  pages->Set("Kids", std::move(kids));
  writer.AddObject(std::move(pages));
  auto page = std::make_unique<TPDFDictionary>();
  page->SetName("Type", "Page").SetRef("Parent", 2).Set("MediaBox", TPDFArray::OfReals({0, 0, 200, 200}));
  page->SetRef("Contents", 4);
  writer.AddObject(std::move(page));
  auto content = std::make_unique<TPDFDictionary>();
  content->SetStream("");
  writer.AddObject(std::move(content));
  writer.Trailer().SetRef("Root", 1);
  return writer;
}

// Returns the width after the leading 1 of a /W array, or -1 unless exactly one number follows
// that text.
long XRefW(const std::string& PDF) {
  const auto widths = NumbersAfter(PDF, "/W [ 1 ");
  return widths.size() == 1 ? widths[0] : -1;
}

TEST(PDFWriter, SmallObjectsArePacked255ToAnObjectStream) {
  TPDFWriter writer = MinimalDocument(wmPDF15);
  for (int i = 0; i < 296; ++i) writer.AddObject(std::make_unique<TPDFInteger>(i));  // 300 objects in all
  const std::string pdf = writer.Write();
  ExpectValidPDF(pdf, "objstm");
  const auto counts = NumbersAfter(pdf, "/Type/ObjStm\n/N ");
  // The 298 packed objects split into 255 + 43.
  EXPECT_EQ(counts, (std::vector<long>{255, 43}));  // catalog and content stay outside
  // A 9-byte version line, then a comment of four bytes above 127 and its newline, 15 bytes in
  // all.
  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_EQ(pdf.substr(pdf.size() - 7), "\n%%EOF\n");
  EXPECT_EQ(writer.Write(), pdf) << "writing twice gives the same bytes";
}

TEST(PDFWriter, ObjectNumbersOutsideTheDocumentAreRefused) {
  TPDFWriter writer = MinimalDocument(wmPDF15);
  // Only objects 1 to 4 exist in the minimal document.
  for (const int n : {0, -1, 5}) {
    try {
      writer.Objects(n);
      ADD_FAILURE() << n;
    } catch (const EPDFError& e) {
      EXPECT_STREQ(e.what(), "TPDFWriter.Objects[]: Index out of range");
    }
  }
  EXPECT_NO_THROW(writer.Objects(4));
}

TEST(PDFWriter, FieldWidthCoversTheLargestValue) {
  // The width is the fewest bytes that hold the value, never less than one. 65535 fits in two
  // bytes, while 65536 needs three.
  const std::pair<uint64_t, int> cases[] = {{0, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {70000, 3}, {1u << 24, 4}};
  for (const auto& [value, width] : cases) EXPECT_EQ(CrossReferenceFieldWidth(value), width) << value;
}

TEST(PDFWriter, CrossReferenceStreamOffsetBeyondTwoBytesWidensTheField) {
  // Every other object starts below 65,536 bytes, the cross-reference stream itself past it:
  // its own entry needs three bytes. The padding that puts the boundary there is searched.
  bool found = false;
  // Each try adds a noise stream 4 bytes longer than the last, moving the cross-reference stream's
  // offset across the 65,536 boundary.
  for (std::size_t padding = 65200; padding < 65600 && !found; padding += 4) {
    TPDFWriter writer = MinimalDocument(wmPDF15);
    // A fixed seed makes the noise, and so every offset, the same on each run.
    std::mt19937 random(7);
    std::string noise;
    for (std::size_t i = 0; i < padding; ++i) noise += static_cast<char>(random());
    auto blob = std::make_unique<TPDFDictionary>();
    blob->SetStream(noise);
    writer.AddObject(std::move(blob));
    const std::string pdf = writer.Write();
    const std::size_t xref = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
    // Finds the header of the last object before the cross-reference stream. The newline before it
    // marks where that object's line starts.
    const std::size_t lastObject = pdf.rfind(" 0 obj\n", xref - 1);
    // Keeps a padding only when the cross-reference stream starts at or past 65,536 while the last
    // other object starts below it.
    if (xref < 65536 || pdf.rfind('\n', lastObject) >= 65536) continue;
    found = true;
    EXPECT_EQ(XRefW(pdf), 3);
    ExpectValidPDF(pdf, "wide-xref");
  }
  EXPECT_TRUE(found);
}

TEST(PDFWriter, ClassicLayoutIsReadable) {
  TPDFWriter writer = MinimalDocument(wmPDF13);
  const std::string pdf = writer.Write();
  EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.3\n");
  // A classic table: subsection 0 with 5 entries, entry 0 being the free head with generation
  // 65535.
  EXPECT_NE(pdf.find("xref\n0 5\n0000000000 65535 f \n"), std::string::npos);
  ExpectValidPDF(pdf, "classic");
}

}  // namespace
}  // namespace kvt
