#include "App/UnitStatusOutput.h"

#include <QObject>
#include <QTimer>

#include <string>
#include <typeindex>

#include "App/UnitCountOverview.h"
#include "App/UnitMain.h"

namespace kvt {

namespace {

// What the output last wrote; a line goes out when the state differs. Polled by the
// window's event loop: the lists change through jobs and events of their own, and a status
// line may come a few milliseconds late without harm.
class TStatusOutput : public QObject {
public:
  TStatusOutput(TfrmMain& Window, std::ostream& Out) : QObject(&Window), FWindow(Window), FOut(Out) {
    FTimer.setInterval(StatusPollMs);
    connect(&FTimer, &QTimer::timeout, this, [this] { Check(); });
    FTimer.start();
    Check();
  }

private:
  static constexpr int StatusPollMs = 20;

  void Check() {
    Write("badge " + std::to_string(FWindow.CountsWaiting()), FBadge);
    const auto* overview = dynamic_cast<const TfraCountOverview*>(FWindow.ActiveFrame());
    if (overview && !overview->Loading() && overview->LoadCount() > 0)
      Write("overview " + std::to_string(overview->WaitingIDs().size()) + ' ' +
                std::to_string(overview->ApprovedIDs().size()),
            FOverview);
  }
  void Write(const std::string& Line, std::string& Last) {
    if (Line == Last) return;
    Last = Line;
    FOut << "status " << Line << std::endl;
  }

  TfrmMain& FWindow;
  std::ostream& FOut;
  QTimer FTimer;
  std::string FBadge;
  std::string FOverview;
};

}  // namespace

void StartStatusOutput(TfrmMain& Window, std::ostream& Out) {
  Window.ShowFrame(typeid(TfraCountOverview));
  new TStatusOutput(Window, Out);  // owned by the window
}

}  // namespace kvt
