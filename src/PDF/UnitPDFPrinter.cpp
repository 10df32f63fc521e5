/*
 * Turns canvas drawing into an in-memory PDF. BeginDoc builds a writer with a catalog and a pages
 * tree and opens the first page. NewPage converts the canvas into the current page's content
 * stream and opens the next page. EndDoc closes the last page, adds the count, info, identities
 * and fonts, and serialises everything into FPDFStream. FPrinting decides which calls are allowed,
 * and Release ends each document (finished, failed or aborted) by dropping the writer and the
 * dictionary pointers into it.
 */
#include "PDF/UnitPDFPrinter.h"

#include <ctime>
#include <random>

namespace kvt {

namespace {

constexpr char Producer[] = "Helmary PDF Printer";
// Content shorter than this is stored as it is: compressing it would not pay.
constexpr std::size_t CompressAbove = 80;

}  // namespace

TPDFTime SystemPDFTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_sec can be 60 in a leap second, so it is capped at 59; tm_gmtoff is in seconds, so 7200
  // becomes an offset of 120 minutes.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
          std::min(local.tm_sec, 59), static_cast<int>(local.tm_gmtoff / 60)};
}

TPDFPrinter::TPDFPrinter(TPDFPrinterOptions Options) : FOptions(std::move(Options)) {
  std::mt19937_64 generator;
  // With a seed the identities repeat exactly from run to run; without one, two random_device
  // draws are joined into one 64-bit seed.
  if (FOptions.Seed) {
    generator.seed(*FOptions.Seed);
  } else {
    std::random_device device;
    generator.seed((static_cast<uint64_t>(device()) << 32) ^ device());
  }
  for (auto& identity : FIdentities) {
    // Each byte takes the top eight bits of one draw, so the two 16-byte identities use 32 draws.
    for (auto& byte : identity) byte = static_cast<uint8_t>(generator() >> 56);
  }
}

TPDFPrinter::~TPDFPrinter() = default;

void TPDFPrinter::RequirePrinting() const {
  if (!FPrinting) throw EPDFError("TPDFPrinter: Printing.");
}

void TPDFPrinter::RequireIdle() const {
  if (FPrinting) throw EPDFError("TPDFPrinter: Not Printing.");
}

void TPDFPrinter::SetFontEmbedding(TFontEmbedding Embedding) {
  RequireIdle();
  FFontEmbedding = Embedding;
}

void TPDFPrinter::SetWriteMode(TPDFWriteMode Mode) {
  RequireIdle();
  FWriteMode = Mode;
}

void TPDFPrinter::BeginDoc() {
  RequireIdle();
  FPDFStream.clear();
  FPrinting = true;
  FAborted = false;
  FPageNumber = 0;
  FPDFWriter = std::make_unique<TPDFWriter>(FWriteMode);
  auto catalog = std::make_unique<TPDFDictionary>();
  catalog->SetName("Type", "Catalog");
  TPDFDictionary& catalogRef = FPDFWriter->Add(std::move(catalog), FCatalogID);
  FPDFWriter->SetCatalog(FCatalogID);
  FPDFWriter->Trailer().SetRef("Root", FCatalogID);
  auto pages = std::make_unique<TPDFDictionary>();
  pages->SetName("Type", "Pages");
  pages->Set("Kids", std::make_unique<TPDFArray>());
  FPages = &FPDFWriter->Add(std::move(pages), FPagesID);
  catalogRef.SetRef("Pages", FPagesID);
  FPDFFonts = std::make_unique<TPDFFontCollection>(*FPDFWriter, FFontEmbedding);
  // The first page is opened at once, so the canvas can be drawn on right after BeginDoc.
  StartPage();
}

void TPDFPrinter::StartPage() {
  auto page = std::make_unique<TPDFDictionary>();
  page->SetName("Type", "Page");
  // Sizes are hundredths of a point, so 59527 x 84189 gives a MediaBox of 595.27 x 841.89; the
  // size is read when the page starts, so changing FNextPageSize affects only later pages.
  page->Set("MediaBox", TPDFArray::OfReals({0, 0, FNextPageSize.Width / 100.0, FNextPageSize.Height / 100.0}));
  auto resources = std::make_unique<TPDFDictionary>();
  auto procSet = std::make_unique<TPDFArray>();
  procSet->AddName("PDF");
  resources->Set("ProcSet", std::move(procSet));
  // The pointer is taken before resources is moved away; FinishPage passes it to Convert to record
  // what the page's content uses.
  FResources = resources.get();
  page->Set("Resources", std::move(resources));
  FPage = &FPDFWriter->Add(std::move(page), FPageObjID);
  FPages->GetAs<TPDFArray>("Kids")->AddRef(FPageObjID);
  FPage->SetRef("Parent", FPagesID);
  ++FPageNumber;
  FCanvas.BeginPage(FNextPageSize.Width, FNextPageSize.Height);
}

void TPDFPrinter::FinishPage() {
  FCanvas.Finish();
  std::string content = FCanvas.Convert(*FPDFFonts, *FResources);
  auto stream = std::make_unique<TPDFDictionary>();
  // Only content longer than CompressAbove bytes is marked FlateDecode: 80 bytes stays unfiltered,
  // 81 gets the filter.
  if (content.size() > CompressAbove) stream->SetName("Filter", "FlateDecode");
  stream->SetStream(std::move(content));
  FPage->SetRef("Contents", FPDFWriter->AddObject(std::move(stream)));
  FCanvas.Reset();
}

TPDFCanvas& TPDFPrinter::GetCanvas() {
  RequirePrinting();
  return FCanvas;
}

int TPDFPrinter::GetPixelsPerInch() const {
  RequirePrinting();
  return TPDFCanvas::PixelsPerInch;
}

void TPDFPrinter::NewPage() {
  RequirePrinting();
  FinishPage();
  StartPage();
}

void TPDFPrinter::WriteInfo() {
  auto info = std::make_unique<TPDFDictionary>();
  const std::pair<const char*, const std::string*> texts[] = {
      {"Title", &FTitle}, {"Author", &FAuthor}, {"Subject", &FSubject}, {"Keywords", &FKeywords}};
  for (const auto& [key, value] : texts) {
    if (!value->empty()) info->SetString(key, *value);
  }
  info->SetString("Producer", Producer);
  info->Set("CreationDate", std::make_unique<TPDFDateTime>(FOptions.Clock ? FOptions.Clock() : SystemPDFTime()));
  FPDFWriter->Trailer().SetRef("Info", FPDFWriter->AddObject(std::move(info)));
  auto ids = std::make_unique<TPDFArray>();
  for (const auto& identity : FIdentities) ids->Add(std::make_unique<TPDFHexString>(std::string(identity.begin(), identity.end())));
  FPDFWriter->Trailer().Set("ID", std::move(ids));
}

void TPDFPrinter::EndDoc() {
  RequirePrinting();
  try {
    FinishPage();
    FPages->SetInt("Count", FPageNumber);
    WriteInfo();
    // Fonts are finished only after the last page has been converted with the collection.
    FPDFFonts->FinishAll();
    FPDFStream = FPDFWriter->Write();
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

void TPDFPrinter::Abort() {
  // Abort does not check FPrinting, so it also works when no document is open.
  FAborted = true;
  FPDFStream.clear();
  Release();
}

void TPDFPrinter::Release() {
  FCanvas.Reset();
  FPrinting = false;
  FPDFFonts.reset();
  FPDFWriter.reset();
  FPages = FPage = FResources = nullptr;
}

const std::string& TPDFPrinter::GetPDFStream() const {
  RequireIdle();
  return FPDFStream;
}

}  // namespace kvt
