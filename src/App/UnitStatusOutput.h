#pragma once
// A status output for tests that start kvt as a process of its own and cannot look into its
// window: with `kvt --status`, the program shows the count overview and writes a line to
// stdout whenever the badge's number or the overview's lists change:
//
//   status badge 1
//   status overview 1 0       the counts waiting, then the approved counts of the period
//
// An overview line is written only once a reload has finished, never for a half-read list.
// Off unless asked for; nothing else in the program depends on it.

#include <ostream>

namespace kvt {

class TfrmMain;

// Starts the output on the window (it stops with the window). Out must outlive the window.
void StartStatusOutput(TfrmMain& Window, std::ostream& Out);

}  // namespace kvt
