#pragma once
// What a frame is made with: the parts of the running program it may use. The main window
// fills it once and hands it to every frame it makes (UnitFrameTable); a test fills only
// what its frame needs.

namespace kvt {

class IUIServices;
class TBackupService;
class TCountIntake;
class TGUIHandler;
class TMSDatabase4720;
class TSettings;

struct TFrameContext {
  // The count store. Single-row calls on the local database may run on the GUI thread;
  // anything that lists many rows runs as background work (UnitBackgroundWork).
  TMSDatabase4720* Store = nullptr;
  // Where counts from the scale and the money counters arrive (null until it is built).
  TCountIntake* Intake = nullptr;
  // The scale: a frame attaches to this router for the scale's answers and its own pings
  // and calls TDI4720's operations with its identity. Null where no message system runs.
  TGUIHandler* Router = nullptr;
  // Messages, questions, the beep, addresses (null: the program's, UIServices()).
  IUIServices* UI = nullptr;
  TSettings* Settings = nullptr;
  // The database's backups (null: none are offered).
  TBackupService* Backups = nullptr;

  IUIServices& Services() const;
};

}  // namespace kvt
