#pragma once
// Everything the windows ask of the desktop: modal messages, the beep, opening an address
// in the browser, the state of modifier keys. Windows go through this interface only, so
// tests install a recording stand-in and never block on a dialog.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QDialog;
class QWidget;

namespace kvt {

// What the file dialog asks for. Filters as Qt writes them ("CSV files (*.csv)"), the
// first one selected; DefaultSuffix is added to a name typed without one.
struct TFileChoice {
  enum class TMode { Save, Open };
  TMode Mode = TMode::Save;
  QString Title;
  QStringList Filters;
  QString DefaultSuffix;
  QString Start;  // the directory or file name the dialog starts at; empty: the last used
};

// What the print dialog answers: the queue (empty: the default), the pages (0: no limit),
// copies and collation.
struct TPrintChoice {
  QString Queue;
  int FromPage = 0, ToPage = 0;
  int Copies = 1;
  bool Collate = true;
};

class IUIServices {
public:
  virtual ~IUIServices() = default;
  virtual void ShowMessage(QWidget* Parent, const QString& Text) = 0;
  // A failure the user must know of (an error that was caught so the program carries on).
  virtual void ShowError(QWidget* Parent, const QString& Text) = 0;
  virtual bool Confirm(QWidget* Parent, const QString& Text) = 0;
  virtual void Beep() = 0;
  // Opens the address in the desktop's browser; false when nothing was opened.
  virtual bool OpenUrl(const QUrl& Address) = 0;
  virtual bool IsShiftDown() = 0;
  virtual bool IsControlDown() = 0;
  // The chosen file's path; empty when the user cancelled. A save dialog has asked
  // before an existing file is replaced; an open dialog only returns existing files.
  virtual QString ChooseFile(QWidget* Parent, const TFileChoice& Choice) = 0;
  // The print dialog, starting from Choice; false when the user cancelled.
  virtual bool ChoosePrint(QWidget* Parent, TPrintChoice& Choice) = 0;
  // Runs Dialog modally; its result code (QDialog::Accepted or QDialog::Rejected).
  virtual int RunDialog(QDialog& Dialog) = 0;
};

// The services in use (the desktop's unless replaced).
IUIServices& UIServices();
// Installs Services (null: back to the desktop's); returns the previous replacement.
std::unique_ptr<IUIServices> SetUIServices(std::unique_ptr<IUIServices> Services);

// The program was asked to end (a signal): the desktop's services open no new box from
// now on (a question answers no). For the rest of the process.
void SetProgramEnding();
bool ProgramEnding();

// Opens Address only when it is an http or https address; anything else (a key that was
// not translated, a file name, another scheme) opens nothing and answers false.
bool OpenWebAddress(const QString& Address);

}  // namespace kvt
