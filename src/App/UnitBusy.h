#pragma once
// IBusy: what a frame answers when the main window is about to replace it. A frame that
// must not be left now (unsaved choices it insists on, an operation in progress) answers
// true and tells the user why itself; the window then only beeps and keeps it.
//
// Closing the program asks the frame too, but only about work that closing would leave
// half done (a weight table half written, a locked scale): IsBusyClosing. When the program
// must end regardless (a signal), StopForClose asks the frame to stop that work first.

#include <functional>

namespace kvt {

class IBusy {
public:
  virtual ~IBusy() = default;
  virtual bool IsBusy() = 0;
  // True (after telling the user why) when closing the program now would leave work half
  // done. A frame whose IsBusy only guards a choice not made yet lets the program close.
  virtual bool IsBusyClosing() { return false; }
  // The program is ending: stop the work that keeps the frame busy. True when the frame
  // runs Stopped once it may go (always, also when the stop fails); false when nothing
  // needs stopping.
  virtual bool StopForClose(std::function<void()> Stopped) {
    (void)Stopped;
    return false;
  }
};

}  // namespace kvt
