#pragma once
// TfraLivecount: what the money-counting scale counts while it counts, and Accept, which
// turns the finished count into a stored count waiting for approval. The count is shown by an
// embedded count details frame (its Accept button is the frame's); beside it the display area
// repeats the scale's display: the item type counted, its ID, the quantity, the value and the
// running total.
//
// The work is TLiveCountSession's (the scale, the count, Accept through the count intake);
// the frame shows what it reports. Made by the main window from its row of the table of
// frames; it stays busy (IBusy) from Accept until the scale has answered the clear, and
// stops the live count when it goes.

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "App/UnitBusy.h"
#include "App/UnitFrameContext.h"
#include "DataSet/UnitDateTime.h"

class QLabel;

namespace kvt {

class TfraCountDetails;
class TLiveCountSession;

class TfraLivecount : public QWidget, public IBusy {
public:
  // Uses the context's router (the scale), intake (Accept), UI services and settings.
  TfraLivecount(QWidget* Owner, const TFrameContext& Context);
  ~TfraLivecount() override;

  // True (after telling the user why) while an accepted count waits for its clear.
  bool IsBusy() override;
  // The disconnect check, every second: a lost scale blanks the display and the count.
  void tmrCheckDisconnectTimer();
  // Accept pressed.
  void DoAcceptCount();

  TLiveCountSession& Session() const noexcept { return *FSession; }
  // Dates an accepted count; empty: the wall clock.
  std::function<TDateTime()> FClock;

  TfraCountDetails* FDetails = nullptr;
  QWidget* pnlDisplay = nullptr;
  QLabel* lblDisplayCounting = nullptr;
  QLabel* lblDisplayID = nullptr;
  QLabel* lblTitleVersion = nullptr;
  QLabel* lblDisplayQuantity = nullptr;
  QLabel* lblDisplayValue = nullptr;
  QLabel* lblDisplayTotal = nullptr;
  QTimer tmrCheckDisconnect;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  QWidget* MakeDisplay();
  void Changed(unsigned Changes);
  void ShowDisplay();
  void ShowCount();

  TFrameContext FContext;
  std::unique_ptr<TLiveCountSession> FSession;
};

}  // namespace kvt
