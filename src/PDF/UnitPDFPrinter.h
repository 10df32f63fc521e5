#pragma once
// TPDFPrinter behaves like a printer whose output is a PDF file in memory: begin a
// document, draw each page on the canvas, start new pages, end the document.
//
//   TPDFPrinter printer;
//   printer.SetFontEmbedding(feUseStandardFonts | feEmbedFont | feEmbedSubset);
//   printer.BeginDoc();
//   printer.GetCanvas().TextOut(7200, 7200, U"Count 17");
//   printer.EndDoc();
//   const std::string& pdf = printer.GetPDFStream();
//
// The creation date and the two document identities come from an injectable clock and
// seed, so a document made twice from the same drawing is the same bytes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PDF/UnitPDFCanvas.h"
#include "PDF/UnitPDFFont.h"
#include "PDF/UnitPDFObjects.h"
#include "PDF/UnitPDFWriter.h"

namespace kvt {

struct TPDFPageSize {
  int Width = 59527;  // hundredths of a point: A4
  int Height = 84189;
};

struct TPDFPrinterOptions {
  // Local time of the creation date; empty: the system clock.
  std::function<TPDFTime()> Clock;
  // Seed of the document identities; empty: random.
  std::optional<uint64_t> Seed;
};

class TPDFPrinter {
public:
  using TIdentity = std::array<uint8_t, 16>;

  explicit TPDFPrinter(TPDFPrinterOptions Options = {});
  ~TPDFPrinter();

  void SetFontEmbedding(TFontEmbedding Embedding);
  TFontEmbedding FontEmbedding() const { return FFontEmbedding; }
  void SetWriteMode(TPDFWriteMode Mode);
  // The size of the page the next BeginDoc or NewPage starts.
  TPDFPageSize FNextPageSize;
  std::string FTitle, FAuthor, FSubject, FKeywords;

  void BeginDoc();
  TPDFCanvas& GetCanvas();
  int GetPixelsPerInch() const;
  void NewPage();
  void EndDoc();
  void Abort();
  const std::string& GetPDFStream() const;

  bool Printing() const { return FPrinting; }
  int PageNumber() const { return FPageNumber; }
  const TIdentity& Identity(int Index) const { return FIdentities[static_cast<std::size_t>(Index & 1)]; }

private:
  void RequirePrinting() const;
  void RequireIdle() const;
  void StartPage();
  void FinishPage();
  void WriteInfo();
  void Release();

  TPDFPrinterOptions FOptions;
  TPDFCanvas FCanvas;
  std::unique_ptr<TPDFWriter> FPDFWriter;
  std::unique_ptr<TPDFFontCollection> FPDFFonts;
  int32_t FCatalogID = 0, FPagesID = 0, FPageObjID = 0;
  TPDFDictionary* FPages = nullptr;
  TPDFDictionary* FPage = nullptr;
  TPDFDictionary* FResources = nullptr;
  int FPageNumber = 0;
  bool FPrinting = false;
  bool FAborted = false;
  std::string FPDFStream;
  TPDFWriteMode FWriteMode = wmPDF15;
  TFontEmbedding FFontEmbedding = 0;
  std::array<TIdentity, 2> FIdentities{};
};

// The local time of the system clock with its offset to UTC.
TPDFTime SystemPDFTime();

}  // namespace kvt
