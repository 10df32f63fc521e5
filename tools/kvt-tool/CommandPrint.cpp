// kvt-tool print: a PDF file on the default printer, through the application's print loop.
//
//   kvt-tool print report.pdf --copies 2 --pages 2-3
//
// A CUPS queue that accepts PDF gets the file itself with the page range and the copies
// (collated) as job options; other printers get the pages drawn by poppler, copies made by
// the loop.
#include "ToolCommands.h"

#ifdef KVT_HAVE_PRINT
#include <QGuiApplication>
#include <cstdlib>
#include <string>

#include "DataSet/UnitDataSetIO.h"
#include "PDF/Print/UnitPDFPrintingQt.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

struct TPrintRequest {
  std::string File;
  int Copies = 1;
  std::string Pages;
};

// "A-B", "A-", "-B" or "A"; 0 stands for no limit.
std::pair<int, int> ParsePageRange(const std::string& Text) {
  if (Text.empty()) return {0, 0};
  const std::size_t dash = Text.find('-');
  const auto number = [&](const std::string& part) {
    if (part.empty()) return 0;
    std::size_t used = 0;
    int value = 0;
    try {
      value = std::stoi(part, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != part.size() || value < 1) throw TUserError("--pages: \"" + Text + "\" is not a page range");
    return value;
  };
  if (dash == std::string::npos) {
    const int page = number(Text);
    return {page, page};
  }
  return {number(Text.substr(0, dash)), number(Text.substr(dash + 1))};
}

int Print(const TPrintRequest& Request) {
  const auto [from, to] = ParsePageRange(Request.Pages);
  std::string bytes;
  try {
    const std::vector<uint8_t> data = ReadFileToBytes(Request.File);
    bytes.assign(data.begin(), data.end());
  } catch (const std::exception& e) {
    throw TUserError(Request.File + ": " + e.what());
  }
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int argc = 1;
  char name[] = "kvt-tool";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  try {
    const TPopplerDocument document(bytes);
    TCupsPrintDevice printer;
    TPDFPrinting printing(printer);
    printing.SetCollection(&document);
    if (!printing.PrintDocument(Request.File, from, to, Request.Copies, true))
      throw TUserError(Request.File + ": no page to print");
  } catch (const EPrintError& e) {
    throw TUserError(Request.File + ": " + e.what());
  }
  return static_cast<int>(exitOk);
}

}  // namespace

void RegisterPrintCommands(CLI::App& app) {
  auto request = std::make_shared<TPrintRequest>();
  CLI::App* print = app.add_subcommand("print", "Print a PDF file on the default printer");
  print->add_option("FILE", request->File, "PDF file")->required();
  print->add_option("--copies", request->Copies, "number of copies")->check(CLI::Range(1, 999))->capture_default_str();
  print->add_option("--pages", request->Pages, "page range A-B (from 1)");
  SetAction(print, [request] { return Print(*request); });
}

}  // namespace kvt::tool

#else

namespace kvt::tool {
void RegisterPrintCommands(CLI::App&) {}
}  // namespace kvt::tool

#endif
