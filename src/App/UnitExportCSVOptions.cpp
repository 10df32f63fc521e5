/*
 * The export options dialog: it builds its widgets in code, shows the stored choices, and turns
 * the user's picks into the options the file writer takes; it also collects a grid's checked rows
 * as cell texts. The constructor loads choices from the settings, and UpdateVisibility shows the
 * delimiter and encoding controls only for text files. Execute stores the choices only when the
 * dialog is accepted. SaveToFile then asks for a file name and hands the rows and a snapshot of
 * Options to background work, so the dialog may be freed before the write ends. ExportRows chains
 * these steps for a one-off export with the content fixed to all.
 */
#include "App/UnitExportCSVOptions.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <array>
#include <memory>

#include "App/UnitCountDetailsFrame.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitDataSetListModel.h"

namespace kvt {

namespace {

// The order must match TDelimiterIndex and the combo box entries, because the stored setting and
// GetSeparator both work by position: entry 3 is the custom one, whose character comes from
// edDelimiter.
constexpr std::array<std::string_view, 4> DelimiterKeys = {"Tab", "Comma", "Semicolon", "Custom"};
enum TDelimiterIndex { diTab = 0, diComma = 1, diSemicolon = 2, diCustom = 3 };

// The settings that keep the choices, and the list layouts of the header and the footer.
const QString DelimiterSetting = QStringLiteral("ExportCSV.cbDelimiter");
const QString CustomDelimiterSetting = QStringLiteral("ExportCSV.edDelimiter");
const QString EncodingSetting = QStringLiteral("ExportCSV.cbEncoding");
// Ids under which the settings keep the header and footer texts as list layouts.
constexpr int HeaderLayout = 20041;
constexpr int FooterLayout = 20042;

QString KeyText(std::string_view Key) {
  // A string_view need not end in a terminator, so its size is passed explicitly rather than
  // reading data() as a C string.
  return Translate(QString::fromUtf8(Key.data(), static_cast<qsizetype>(Key.size())));
}

// A memo's text with CR LF between its lines.
std::string CrLfText(const QPlainTextEdit& Memo) {
  // toPlainText separates lines with a bare LF; each becomes CR LF, and toStdString converts the
  // result to UTF-8.
  QString text = Memo.toPlainText();
  text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  return text.toStdString();
}

QPlainTextEdit* Memo(QWidget* Parent) {
  auto* memo = new QPlainTextEdit(Parent);
  // Tab moves focus instead of typing a tab, and without wrapping each typed line stays one line
  // of the file.
  memo->setTabChangesFocus(true);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->setMinimumHeight(48);
  return memo;
}

}  // namespace

std::span<const std::string_view> ExportDelimiterKeys() { return DelimiterKeys; }

std::vector<std::string> ExportEncodingKeys() {
  std::vector<std::string> keys;
  // The keys keep the order of ExportEncodingNames, so combo index i maps back to its name through
  // ExportEncodingName(i) in GetEncoding.
  for (const std::string_view name : ExportEncodingNames()) keys.push_back("Encoding_" + std::string(name));
  return keys;
}

std::vector<TExportRow> CheckedRowsForExport(const TDataSetList& Grid) {
  const QHeaderView& header = *Grid.header();
  std::vector<int> sections;
  // Visual positions are walked in order and mapped to logical columns, so a column the user moved
  // is exported where it is shown and a hidden one is skipped.
  for (int visual = 0; visual < header.count(); ++visual)
    if (!header.isSectionHidden(header.logicalIndex(visual))) sections.push_back(header.logicalIndex(visual));
  const TDataSetListModel& model = Grid.Model();
  // Builds one row by calling Cell for each kept section, so the caption row and the data rows
  // share one column order.
  const auto row = [&](const std::function<QString(int Section)>& Cell) {
    TExportRow cells;
    for (const int section : sections) cells.push_back({Cell(section).toStdString()});
    return cells;
  };
  std::vector<TExportRow> rows;
  rows.push_back(row([&](int Section) { return model.headerData(Section, Qt::Horizontal, Qt::DisplayRole).toString(); }));
  // Without a check box column no row can be checked, so only the caption row is returned.
  if (Grid.CheckBoxField() < 0) return rows;
  for (int r = 0; r < model.RowCount(); ++r)
    if (model.Check(r) == dlChecked) rows.push_back(row([&](int Section) { return model.index(r, Section).data().toString(); }));
  return rows;
}

TfrmExportCSVOptions::TfrmExportCSVOptions(QWidget* Owner, const TFrameContext& Context)
    : QDialog(Owner), FContext(Context) {
  setObjectName(QStringLiteral("frmExportCSVOptions"));
  setWindowTitle(QStringLiteral("[CSV_Export_Options]"));
  auto* page = new QVBoxLayout(this);
  auto* columns = new QHBoxLayout;
  page->addLayout(columns, 1);

  auto* choices = new QGridLayout;
  choices->setHorizontalSpacing(10);
  // The file format is never loaded from the settings, so it always starts at index 0, the
  // workbook.
  cbFileformat = new QComboBox(this);
  cbFileformat->addItems({Translate(QStringLiteral("Format_Excel")), Translate(QStringLiteral("Format_CSV"))});
  lblDelimiter = new QLabel(QStringLiteral("[Delimiter]"), this);
  cbDelimiter = new QComboBox(this);
  for (const std::string_view key : DelimiterKeys) cbDelimiter->addItem(KeyText(key));
  edDelimiter = new QLineEdit(this);
  // One character at most, because GetSeparator returns a single UTF-16 unit.
  edDelimiter->setMaxLength(1);
  edDelimiter->setFixedWidth(32);
  lblEncoding = new QLabel(QStringLiteral("[Encoding]"), this);
  cbEncoding = new QComboBox(this);
  for (const std::string& key : ExportEncodingKeys()) cbEncoding->addItem(KeyText(key));
  auto* lblFileformat = new QLabel(QStringLiteral("[File_Format]"), this);
  lblFileformat->setBuddy(cbFileformat);
  lblDelimiter->setBuddy(cbDelimiter);
  lblEncoding->setBuddy(cbEncoding);
  auto* delimiter = new QHBoxLayout;
  delimiter->addWidget(cbDelimiter, 1);
  delimiter->addWidget(edDelimiter);
  choices->addWidget(lblFileformat, 0, 0);
  choices->addWidget(cbFileformat, 0, 1);
  choices->addWidget(lblDelimiter, 1, 0);
  choices->addLayout(delimiter, 1, 1);
  choices->addWidget(lblEncoding, 2, 0);
  choices->addWidget(cbEncoding, 2, 1);
  auto* lblContent = new QLabel(QStringLiteral("[Content]"), this);
  rbAll = new QRadioButton(QStringLiteral("[Content_All]"), this);
  rbTotals = new QRadioButton(QStringLiteral("[Content_Totals]"), this);
  rbDetails = new QRadioButton(QStringLiteral("[Content_Details]"), this);
  choices->addWidget(lblContent, 3, 0, Qt::AlignTop);
  auto* content = new QVBoxLayout;
  content->addWidget(rbAll);
  content->addWidget(rbTotals);
  content->addWidget(rbDetails);
  choices->addLayout(content, 3, 1);
  choices->setRowStretch(4, 1);
  choices->setColumnStretch(1, 1);
  columns->addLayout(choices, 1);

  auto* texts = new QVBoxLayout;
  cbHeader = new QCheckBox(QStringLiteral("[Use_Header]"), this);
  mmHeader = Memo(this);
  cbFooter = new QCheckBox(QStringLiteral("[Use_Footer]"), this);
  mmFooter = Memo(this);
  texts->addWidget(cbHeader);
  texts->addWidget(mmHeader, 1);
  texts->addWidget(cbFooter);
  texts->addWidget(mmFooter, 1);
  columns->addSpacing(16);
  columns->addLayout(texts, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnExport = new QPushButton(QStringLiteral("[Export]"), this);
  btnCancel = new QPushButton(QStringLiteral("[Cancel]"), this);
  btnExport->setDefault(true);
  buttons->addWidget(btnExport);
  buttons->addWidget(btnCancel);
  page->addLayout(buttons);
  connect(btnExport, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  connect(cbFileformat, &QComboBox::currentIndexChanged, this, [this] { UpdateVisibility(); });
  connect(cbDelimiter, &QComboBox::currentIndexChanged, this, [this] { UpdateVisibility(); });
  // Toggling a check box enables or disables its memo; SetHeader and SetFooter also set this
  // directly, because setChecked emits nothing when the state does not change.
  connect(cbHeader, &QCheckBox::toggled, mmHeader, &QWidget::setEnabled);
  connect(cbFooter, &QCheckBox::toggled, mmFooter, &QWidget::setEnabled);

  // The bracketed captions are translation keys that this call replaces; the combo items were
  // translated when they were added.
  TranslateComponent(this);
  LoadChoices();
  // Called explicitly because LoadChoices may leave every index where it was, which emits no
  // currentIndexChanged; without it the delimiter controls would stay visible while the workbook
  // format is chosen.
  UpdateVisibility();
  // The size is fixed at 593 by 319, grown only when the translated texts need a larger minimum
  // size.
  setFixedSize(QSize(593, 319).expandedTo(minimumSizeHint()));
}

void TfrmExportCSVOptions::LoadChoices() {
  const TSettings* settings = FContext.Settings;
  // The first entries are chosen first, so a missing Settings object leaves them selected.
  cbDelimiter->setCurrentIndex(0);
  cbEncoding->setCurrentIndex(0);
  if (settings) {
    const int delimiter = settings->GetSettingI(DelimiterSetting);
    const int encoding = settings->GetSettingI(EncodingSetting);
    // A stored index outside the list falls back to the first entry; with four delimiters, a
    // stored 7 selects Tab.
    cbDelimiter->setCurrentIndex(delimiter >= 0 && delimiter < cbDelimiter->count() ? delimiter : 0);
    cbEncoding->setCurrentIndex(encoding >= 0 && encoding < cbEncoding->count() ? encoding : 0);
    edDelimiter->setText(settings->GetSettingS(CustomDelimiterSetting).left(1));
  }
  // The content choice is not stored, so it starts at all every time.
  rbAll->setChecked(true);
  SetHeader(settings ? settings->GetListLayout(HeaderLayout) : QString());
  SetFooter(settings ? settings->GetListLayout(FooterLayout) : QString());
}

void TfrmExportCSVOptions::StoreChoices() {
  TSettings* settings = FContext.Settings;
  if (!settings) return;
  settings->SetSettingI(DelimiterSetting, cbDelimiter->currentIndex());
  settings->SetSettingI(EncodingSetting, cbEncoding->currentIndex());
  settings->SetSettingS(CustomDelimiterSetting, edDelimiter->text());
  // An unchecked header is stored as empty text, which makes SetHeader leave the box unchecked on
  // the next load.
  bool saved = settings->SetListLayout(HeaderLayout, cbHeader->isChecked() ? mmHeader->toPlainText() : QString());
  // Each call is evaluated before the "&& saved", so every write and the final save are attempted
  // even after an earlier one failed.
  saved = settings->SetListLayout(FooterLayout, cbFooter->isChecked() ? mmFooter->toPlainText() : QString()) && saved;
  saved = settings->Save() && saved;
  if (!saved) FContext.Services().ShowMessage(this, TranslateText(QStringLiteral("Settings_NotSaved")));
}

void TfrmExportCSVOptions::UpdateVisibility() {
  const bool text = GetFileFormat() == TExportFileFormat::CSV;
  for (QWidget* control : {static_cast<QWidget*>(lblDelimiter), static_cast<QWidget*>(cbDelimiter),
                           static_cast<QWidget*>(lblEncoding), static_cast<QWidget*>(cbEncoding)})
    control->setVisible(text);
  // The custom character box is shown only for text files with the custom entry chosen.
  edDelimiter->setVisible(text && cbDelimiter->currentIndex() == diCustom);
}

bool TfrmExportCSVOptions::Execute() {
  // Choices are stored only when the dialog is accepted; Cancel or closing it leaves the settings
  // as they were.
  if (FContext.Services().RunDialog(*this) != QDialog::Accepted) return false;
  StoreChoices();
  return true;
}

void TfrmExportCSVOptions::SetFixedContent(bool Fixed) {
  for (QRadioButton* button : {rbAll, rbTotals, rbDetails}) button->setEnabled(!Fixed);
  if (Fixed) rbAll->setChecked(true);
}

// Fixed content is inferred from the enabled state of the all button, which only SetFixedContent
// changes.
bool TfrmExportCSVOptions::GetFixedContent() const { return !rbAll->isEnabled(); }

char16_t TfrmExportCSVOptions::GetSeparator() const {
  switch (cbDelimiter->currentIndex()) {
    case diTab: return u'\t';
    case diComma: return u',';
    case diCustom: return edDelimiter->text().isEmpty() ? u';' : static_cast<char16_t>(edDelimiter->text()[0].unicode());
    // The default covers the semicolon entry and an index of -1 (no selection).
    default: return u';';
  }
}

void TfrmExportCSVOptions::SetSeparator(char16_t Separator) {
  switch (Separator) {
    case u'\t': cbDelimiter->setCurrentIndex(diTab); break;
    case u',': cbDelimiter->setCurrentIndex(diComma); break;
    case u';': cbDelimiter->setCurrentIndex(diSemicolon); break;
    default:
      // Any other character selects the custom entry; for example '|' selects index 3 and puts "|"
      // into the edit box, and the index change shows that box.
      cbDelimiter->setCurrentIndex(diCustom);
      edDelimiter->setText(QString(QChar(Separator)));
  }
}

std::string TfrmExportCSVOptions::GetEncoding() const { return std::string(ExportEncodingName(cbEncoding->currentIndex())); }

void TfrmExportCSVOptions::SetEncoding(std::string_view Name) {
  const auto names = ExportEncodingNames();
  int index = 0;
  // The last matching name wins; with no match the first entry stays selected.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == Name) index = static_cast<int>(i);
  cbEncoding->setCurrentIndex(index);
}

TExportFileFormat TfrmExportCSVOptions::GetFileFormat() const {
  // Index 1 is the CSV entry added second in the constructor; any other index means the workbook.
  return cbFileformat->currentIndex() == 1 ? TExportFileFormat::CSV : TExportFileFormat::Excel;
}

void TfrmExportCSVOptions::SetFileFormat(TExportFileFormat Format) {
  cbFileformat->setCurrentIndex(Format == TExportFileFormat::CSV ? 1 : 0);
}

std::string TfrmExportCSVOptions::GetHeader() const {
  if (!cbHeader->isChecked()) return {};
  std::string text = CrLfText(*mmHeader);
  // The header always ends its own line so the rows start on a fresh one; "Report" becomes
  // "Report\r\n". The footer gets no such ending.
  if (!text.ends_with("\r\n")) text += "\r\n";
  return text;
}

std::string TfrmExportCSVOptions::GetFooter() const { return cbFooter->isChecked() ? CrLfText(*mmFooter) : std::string(); }

void TfrmExportCSVOptions::SetHeader(const QString& Text) {
  mmHeader->setPlainText(Text);
  cbHeader->setChecked(!Text.isEmpty());
  mmHeader->setEnabled(cbHeader->isChecked());
}

void TfrmExportCSVOptions::SetFooter(const QString& Text) {
  mmFooter->setPlainText(Text);
  cbFooter->setChecked(!Text.isEmpty());
  mmFooter->setEnabled(cbFooter->isChecked());
}

bool TfrmExportCSVOptions::GetByIndex(int Index) const {
  // With the totals button chosen, section 0 is included and section 1 is not; with all chosen,
  // both are.
  if (Index == 0) return rbAll->isChecked() || rbTotals->isChecked();
  if (Index == 1) return rbAll->isChecked() || rbDetails->isChecked();
  return true;
}

TExportFileOptions TfrmExportCSVOptions::Options() const {
  TExportFileOptions options;
  options.Format = GetFileFormat();
  options.Separator = GetSeparator();
  options.Encoding = GetEncoding();
  options.Header = GetHeader();
  options.Footer = GetFooter();
  // The decimal separator comes from the current format settings, not from the dialog.
  options.DecimalSeparator = CurrentFormatSettings().DecimalSeparator;
  return options;
}

TJob<void> TfrmExportCSVOptions::SaveToFile(std::vector<TExportRow> Rows) {
  const bool workbook = GetFileFormat() == TExportFileFormat::Excel;
  TFileChoice choice;
  choice.Title = Translate(workbook ? QStringLiteral("SaveXLSXTitle") : QStringLiteral("SaveCSVTitle"));
  choice.Filters = {Translate(workbook ? QStringLiteral("Filter_XLSX") : QStringLiteral("Filter_CSV")) +
                        (workbook ? QStringLiteral(" (*.xlsx)") : QStringLiteral(" (*.csv)")),
                    Translate(QStringLiteral("Filter_All")) + QStringLiteral(" (*)")};
  choice.DefaultSuffix = workbook ? QStringLiteral("xlsx") : QStringLiteral("csv");
  const QString file = FContext.Services().ChooseFile(this, choice);
  // A cancelled file dialog yields a default-constructed job and writes nothing.
  if (file.isEmpty()) return {};
  // The dialog is made for one export and goes before the write ends: the job is its
  // owner's (or, without one, the program's).
  QWidget* owner = parentWidget();
  // The lambda captures the file name, the moved rows and an Options snapshot by value, so the
  // background work reads no widget of the dialog.
  TJob<void> job = RunInBackground(owner ? static_cast<QObject*>(owner) : QCoreApplication::instance(), [name = file.toStdString(), rows = std::move(Rows), options = Options()](TJobControl&) {
    kvt::SaveToFile(name, rows, options);
  });
  // The failure handler captures the owner and the services instead of this, since the dialog may
  // already be destroyed when the job fails.
  job.OnFailed([owner, services = &FContext.Services()](const QString& Why) { services->ShowError(owner, Why); });
  return job;
}

TJob<void> TfrmExportCSVOptions::ExportRows(QWidget* Owner, const TFrameContext& Context, std::vector<TExportRow> Rows) {
  // The unique_ptr frees the dialog when this returns, both after a cancel and right after the
  // write is started.
  const auto dialog = std::make_unique<TfrmExportCSVOptions>(Owner, Context);
  dialog->SetFixedContent(true);
  if (!dialog->Execute()) return {};
  return dialog->SaveToFile(std::move(Rows));
}

}  // namespace kvt
