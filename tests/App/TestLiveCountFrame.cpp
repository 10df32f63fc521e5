// The live count frame as the operator uses it, against kvt-scale-sim and a temporary
// embedded database: the display and the count on screen, Accept pressed twice and by Ctrl+Enter, the frame
// busy until the scale has cleared, the cable pulled; in the main window its bar button and
// menu entry, leaving it refused while busy and the live count stopped when it goes; the
// screen in English and German.

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>

#include <algorithm>

#include "App/LiveCountTestSupport.h"
#include "App/UnitCountDetailBlock.h"
#include "App/UnitCountDetailsFrame.h"
#include "App/UnitLiveCount.h"
#include "App/UnitLiveCountSession.h"
#include "App/UnitMain.h"
#include "App/UnitSettingsFrame.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt::test {
namespace {

const std::string CoinsAndDisplay = R"({"events": [)"
                                    R"({"packet": "line", "type": "Coin", "denomination": 0.50, "count": 40},)"
                                    R"({"packet": "line", "type": "Coin", "denomination": 2.00, "count": 25},)"
                                    R"({"packet": "refbank", "reference": 1203, "bank": 300, "currency": "EUR"},)"
                                    R"({"packet": "display"}]})";

class LiveCountFrame : public LiveCountProgram {
protected:
  TFrameContext Context() const {
    return {.Store = &FModules->Store(), .Intake = &FModules->Intake(), .Router = FModules->Router(),
            .Settings = &FModules->Settings()};
  }
  TMainWindowContext WindowContext() const {
    TMainWindowContext context;
    context.Store = &FModules->Store();
    context.Intake = &FModules->Intake();
    context.Notices = &FModules->Notices();
    context.Settings = &FModules->Settings();
    context.Router = FModules->Router();
    context.FetchLists = false;
    return context;
  }
  // The frame with its live count running and the coins counted and shown.
  std::unique_ptr<TfraLivecount> Counting() {
    auto frame = std::make_unique<TfraLivecount>(nullptr, Context());
    frame->FClock = [] { return EncodeDateTime(2026, 5, 21, 10, 30, 15); };
    frame->resize(1000, 700);
    frame->show();
    EXPECT_TRUE(History("stop; version; unlock; live"));
    Live(CoinsAndDisplay);
    EXPECT_TRUE(RunEventsUntil([&] { return frame->lblDisplayTotal->text() != QStringLiteral("-"); }));
    EXPECT_TRUE(RunEventsUntil([&] { return frame->FDetails->Details() && frame->FDetails->FAccept->Enabled(); }));
    return frame;
  }
};

// What the scale shows is repeated beside the count; Accept stores it once, keeps the frame
// busy (saying why) until the scale is cleared, and is off until something new is counted.
TEST_F(LiveCountFrame, ShowsTheCountAndAcceptsItOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto frame = Counting();
  EXPECT_EQ(frame->lblDisplayCounting->text(), QStringLiteral("Coins"));
  EXPECT_EQ(frame->lblDisplayQuantity->text(), QStringLiteral("25"));
  EXPECT_EQ(frame->lblDisplayID->text(), QStringLiteral("50.00"));    // the scale's value text
  EXPECT_EQ(frame->lblDisplayValue->text(), QStringLiteral("2.00"));  // its message: the denomination
  EXPECT_EQ(frame->lblDisplayTotal->text(), QStringLiteral("70.00"));
  EXPECT_EQ(frame->FDetails->lblTotalValue->text(), QStringLiteral("67.00"));  // less the bank's 3.00
  EXPECT_TRUE(frame->FDetails->FAccept->Visible());

  frame->FDetails->FAccept->Click();
  EXPECT_FALSE(frame->FDetails->FAccept->Enabled());
  frame->FDetails->FAccept->Click();  // the double click
  EXPECT_TRUE(frame->IsBusy());
  EXPECT_EQ(RecordedUI().FMessages, QStringList{TranslateText(QStringLiteral("LiveCount_Busy"))});
  ASSERT_TRUE(RunEventsUntil([&] { return !frame->IsBusy(); }));
  EXPECT_TRUE(History("stop; clear-current; live"));
  EXPECT_EQ(FModules->Store().CountList()->GetRecordCount(), 1);
  EXPECT_EQ(FModules->Store().CountList()->First()->GetIntFieldN("TOTAL"), 7000);
  EXPECT_FALSE(frame->FDetails->FAccept->Enabled());
  EXPECT_EQ(frame->FDetails->lblTotalValue->text(), QStringLiteral("0.00"));
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());

  // The cable pulled: the next check blanks the display and the count.
  EXPECT_EQ(Control("unplug").substr(0, 2), "OK");
  ASSERT_TRUE(WaitScale(msDisconnected));
  frame->tmrCheckDisconnectTimer();
  EXPECT_EQ(frame->lblDisplayCounting->text(), QString());
  EXPECT_EQ(frame->lblDisplayTotal->text(), QStringLiteral("-"));
  EXPECT_FALSE(frame->FDetails->FAccept->Enabled());
}

// Accept from the keyboard, as the operator's keys go (to the window, the focus where the
// program put it): Ctrl+Return presses Accept when the frame has come in place of another
// (whose focus went with it), and does nothing while Accept is off; Ctrl+Enter of the keypad
// with the focus tabbed into a grid of the details accepts the next count.
TEST_F(LiveCountFrame, CtrlEnterAccepts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TfrmMain window(WindowContext());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const auto press = [&](Qt::Key Key) { QTest::keyClick(window.windowHandle(), Key, Qt::ControlModifier); };
  ASSERT_TRUE(window.ShowFrame(typeid(TfraSettings)));
  ASSERT_TRUE(window.ShowFrame(typeid(TfraLivecount)));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* frame = dynamic_cast<TfraLivecount*>(window.ActiveFrame());
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(History("stop; version; unlock; live"));
  Live(CoinsAndDisplay);
  ASSERT_TRUE(RunEventsUntil([&] { return frame->FDetails->FAccept->Enabled(); }));

  // (The keys' own event processing may already see the clear through: no look at Busy.)
  press(Qt::Key_Return);
  EXPECT_FALSE(frame->FDetails->FAccept->Enabled());
  press(Qt::Key_Return);  // off: nothing more
  ASSERT_TRUE(RunEventsUntil([&] { return !frame->Session().Busy(); }));
  EXPECT_TRUE(History("stop; clear-current; live"));
  EXPECT_EQ(FModules->Store().CountList()->GetRecordCount(), 1);

  Live(R"({"events": [{"packet": "line", "type": "Coin", "denomination": 1.00, "count": 3}]})");
  ASSERT_TRUE(RunEventsUntil([&] { return frame->FDetails->FAccept->Enabled(); }));
  const auto shown = std::find_if(frame->FDetails->FBlocks.begin(), frame->FDetails->FBlocks.end(),
                                  [](const TfraCountDetailBlock* Block) { return Block->isVisible() && Block->Grid(); });
  ASSERT_NE(shown, frame->FDetails->FBlocks.end());
  TDataSetList* grid = (*shown)->Grid();
  for (int tabs = 0; tabs < 20 && QApplication::focusWidget() != grid; ++tabs)
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), grid);
  press(Qt::Key_Enter);
  EXPECT_FALSE(frame->FDetails->FAccept->Enabled());
  ASSERT_TRUE(RunEventsUntil([&] { return !frame->Session().Busy(); }));
  EXPECT_TRUE(History("stop; clear-current; live"));
  EXPECT_EQ(FModules->Store().CountList()->GetRecordCount(), 2);
}

// In the program: first on the bar and under [View]; while an accepted count waits for its
// clear the window keeps the frame; the frame that goes stops the live count.
TEST_F(LiveCountFrame, InTheMainWindow) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TfrmMain window(WindowContext());
  window.show();
  EXPECT_EQ(window.Bar()->GetItem(0).AccessibleName(), QStringLiteral("Live count"));
  QAction* menuEntry = window.findChild<QAction*>(QStringLiteral("miLiveCount"));
  ASSERT_NE(menuEntry, nullptr);
  EXPECT_EQ(menuEntry->text(), QStringLiteral("&Live count"));
  menuEntry->trigger();
  auto* frame = dynamic_cast<TfraLivecount*>(window.ActiveFrame());
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(History("stop; version; unlock; live"));
  Live(CoinsAndDisplay);
  ASSERT_TRUE(RunEventsUntil([&] { return frame->FDetails->FAccept->Enabled(); }));

  frame->DoAcceptCount();
  EXPECT_FALSE(window.ShowFrame(typeid(TfraSettings)));
  EXPECT_EQ(window.ActiveFrame(), frame);
  EXPECT_EQ(RecordedUI().FBeeps, 1);
  EXPECT_EQ(RecordedUI().FMessages.size(), 1);
  ASSERT_TRUE(RunEventsUntil([&] { return !frame->IsBusy(); }));
  EXPECT_TRUE(History("stop; clear-current; live"));
  // A line of the new live count: the scale has taken the start, so it takes the stop.
  Live(R"({"events": [{"packet": "line", "type": "Coin", "denomination": 1.00, "count": 3}]})");
  ASSERT_TRUE(RunEventsUntil([&] { return frame->FDetails->FAccept->Enabled(); }));

  const QPointer<TfraLivecount> gone(frame);
  EXPECT_TRUE(window.ShowFrame(typeid(TfraSettings)));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // what the event loop does next
  EXPECT_TRUE(gone.isNull());
  EXPECT_TRUE(History("stop"));
  EXPECT_EQ(FModules->Store().CountList()->GetRecordCount(), 1);
}

// A live count on screen, in English with English numbers and in German with German ones.
TEST_F(LiveCountFrame, Screenshots) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& [language, locale] : {std::pair{"enEN", "en_US.UTF-8"}, std::pair{"deDE", "de_DE.UTF-8"}}) {
    SCOPED_TRACE(language);
    SetTranslationLanguage(QString::fromLatin1(language));
    const TLocaleEnvironment numbers(locale);
    auto frame = Counting();
    // The blocks slide open as lines arrive; the picture is taken once they stand still.
    ASSERT_TRUE(RunEventsUntil([&] {
      return std::none_of(frame->FDetails->FBlocks.begin(), frame->FDetails->FBlocks.end(),
                          [](const TfraCountDetailBlock* Block) { return Block->SlideTimer().isActive(); });
    }));
    FlushEvents();
    EXPECT_TRUE(MatchesGolden(Screenshot(*frame), QStringLiteral("app-livecount-%1").arg(QLatin1String(language))));
    frame.reset();
    ASSERT_TRUE(History("stop"));
  }
}

}  // namespace
}  // namespace kvt::test
