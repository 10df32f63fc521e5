#pragma once
// The painted bar for screen readers. Its items are no widgets, so accessibility would see
// one opaque rectangle; instead the bar is a tool bar whose children are the visible items,
// each a button with its caption as name, a checked state where the bar keeps a selection,
// and a press action that does what a click does.

namespace kvt {

class TModernBar;
class TModernBarItem;

// Registers the interface factory with Qt's accessibility, once per process (the bar's
// constructor calls it; the application exists by then).
void InstallModernBarAccessibility();

// Tell assistive tools that an item changed (only while one listens).
void NotifyModernBarFocus(TModernBar& Bar, const TModernBarItem& Item);
void NotifyModernBarState(TModernBar& Bar, const TModernBarItem& Item);
void NotifyModernBarName(TModernBar& Bar, const TModernBarItem& Item);

}  // namespace kvt
