#pragma once
// IBusy: what a frame answers when the main window is about to replace it. A frame that
// must not be left now (unsaved choices it insists on, an operation in progress) answers
// true and tells the user why itself; the window then only beeps and keeps it.

namespace kvt {

class IBusy {
public:
  virtual ~IBusy() = default;
  virtual bool IsBusy() = 0;
};

}  // namespace kvt
