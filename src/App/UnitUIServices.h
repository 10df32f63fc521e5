#pragma once
// Everything the windows ask of the desktop: modal messages, the beep, opening an address
// in the browser, the state of modifier keys. Windows go through this interface only, so
// tests install a recording stand-in and never block on a dialog.

#include <QString>
#include <QUrl>

#include <memory>

class QWidget;

namespace kvt {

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
