// kvt-tool report: a dataset file laid out as the system's table report.
//
//   kvt-tool report counts.json counts.pdf --title "Counts of March"
//
// Every field becomes a column of equal width; values print exactly as they are stored.
// The page is A4 (the tool does not ask a printer), the date in the header is today's in
// the long date form of the environment's locale.
#include <string>

#include "DatasetFiles.h"
#include "DatasetJson.h"
#include "PDF/UnitRawTableReport.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

void RegisterReportCommands(CLI::App& app) {
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  auto title = std::make_shared<std::string>();
  CLI::App* report = app.add_subcommand("report", "Lay a dataset file out as a table report (PDF)");
  report->add_option("DATASET", *in, "dataset file (binary, or JSON when the name ends in .json)")->required();
  report->add_option("OUT", *out, "PDF file to write")->required();
  report->add_option("--title", *title, "title at the top of every page");
  SetAction(report, [in, out, title] {
    const IMemDataSet dataset = ReadDatasetFile(*in);
    try {
      TRawTableReport builder;
      builder.SetTitle(*title);
      builder.AddPage(true, true, true);
      const int margin = builder.PageWidth() / 20;
      builder.AddTableFromView(TAllFieldsTableView(dataset), margin, builder.PageWidth() - 2 * margin);
      builder.FinishAnsSaveToFile(*out);
    } catch (const EPDFError& e) {
      throw TUserError(*out + ": " + e.what());
    } catch (const std::runtime_error& e) {
      throw TUserError(*out + ": " + e.what());
    }
    return static_cast<int>(exitOk);
  });
}

}  // namespace kvt::tool
