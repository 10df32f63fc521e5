#pragma once
// TfrmExportCSVOptions: how a list is exported. The file format (workbook or delimited
// text), for text the delimiter and the encoding, the content (all, totals, details), and a
// header and footer for text files. The choices are kept in the settings when the user
// presses Export, never on Cancel, and the settings file is saved then (the integer and
// string settings reach the file only through a save).
//
//   std::vector<TExportRow> rows = CheckedRowsForExport(*grid);     // captions, checked rows
//   FExportJob = TfrmExportCSVOptions::ExportRows(this, Context, std::move(rows));
//
// or step by step: a dialog made for one export, Execute, SaveToFile(rows), then freed. The
// rows are cell texts; the dialog's writer (SaveToFile in UnitExportFile) joins them with the
// delimiter, quoting a cell that holds it, in the chosen encoding, or puts each in its
// workbook cell. Writing runs as background work; its failure is shown to the user.

#include <QDialog>
#include <QString>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "App/UnitBackgroundWork.h"
#include "App/UnitFrameContext.h"
#include "CountDetails/UnitExportFile.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace kvt {

class TDataSetList;

// The translation keys of the delimiter list (tab, comma, semicolon, custom) and of the
// encoding list ("Encoding_" and the encoding's name), in the lists' order.
std::span<const std::string_view> ExportDelimiterKeys();
std::vector<std::string> ExportEncodingKeys();

// What a grid shows of its checked rows, as export rows: the captions of the visible
// columns in their order, then the displayed texts of each checked row.
std::vector<TExportRow> CheckedRowsForExport(const TDataSetList& Grid);

class TfrmExportCSVOptions : public QDialog {
public:
  // The settings' choices are shown (absent ones: the first entries, no header or footer).
  TfrmExportCSVOptions(QWidget* Owner, const TFrameContext& Context);

  // Shows the dialog modally (through the UI services). On Export the choices are stored
  // and saved ("Settings_NotSaved" is told when the file cannot be written); true then.
  bool Execute();

  // Asks for the file (a workbook or a text file, by the chosen format) and writes the
  // rows as background work owned by the dialog's owner (without one, by the program); a
  // job that is not running when the file dialog was cancelled.
  TJob<void> SaveToFile(std::vector<TExportRow> Rows);
  // A dialog for one export of Rows (content fixed to all): the options, the file, the
  // write. Nothing is written when either dialog is cancelled.
  static TJob<void> ExportRows(QWidget* Owner, const TFrameContext& Context, std::vector<TExportRow> Rows);

  // Fixed: the content buttons are disabled and "all" is chosen.
  void SetFixedContent(bool Fixed);
  bool GetFixedContent() const;
  // Tab, ",", ";" or the custom character (";" when it is empty).
  char16_t GetSeparator() const;
  // Tab, "," and ";" select their entries; any other character is the custom one.
  void SetSeparator(char16_t Separator);
  // "Unicode", "UTF-8" or a code page's name; an unknown name selects "Unicode".
  std::string GetEncoding() const;
  void SetEncoding(std::string_view Name);
  TExportFileFormat GetFileFormat() const;
  void SetFileFormat(TExportFileFormat Format);
  // The header's lines ended by CR LF (empty unless "Use header" is checked).
  std::string GetHeader() const;
  // The footer as typed, its lines separated by CR LF (empty unless "Use footer" is checked).
  std::string GetFooter() const;
  void SetHeader(const QString& Text);
  void SetFooter(const QString& Text);
  // Whether a content section goes into the file: 0 (the totals) and 1 (the details) as the
  // content choice says; any other section always.
  bool GetByIndex(int Index) const;
  // Everything the writer needs.
  TExportFileOptions Options() const;

  QComboBox* cbFileformat = nullptr;
  QLabel* lblDelimiter = nullptr;
  QComboBox* cbDelimiter = nullptr;
  QLineEdit* edDelimiter = nullptr;
  QLabel* lblEncoding = nullptr;
  QComboBox* cbEncoding = nullptr;
  QRadioButton* rbAll = nullptr;
  QRadioButton* rbTotals = nullptr;
  QRadioButton* rbDetails = nullptr;
  QCheckBox* cbHeader = nullptr;
  QPlainTextEdit* mmHeader = nullptr;
  QCheckBox* cbFooter = nullptr;
  QPlainTextEdit* mmFooter = nullptr;
  QPushButton* btnExport = nullptr;
  QPushButton* btnCancel = nullptr;

private:
  void LoadChoices();
  void StoreChoices();
  void UpdateVisibility();

  TFrameContext FContext;
};

}  // namespace kvt
