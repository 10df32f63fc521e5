#pragma once
// The frames of the program, one row each. The main window makes its navigation bar, its
// menus and their shortcuts from these rows, and each frame from its row's maker, so a new
// frame is its class and one row in UnitFrameTable.cpp:
//
//   FrameOf<TfraMasterTables>({.CaptionKey = "Users", .Icon = Icon::Users, .BarPosition = 3,
//                              .Menu = TMenuName::Edit, .MenuPosition = 2}),
//
// The class is made with (QWidget* Owner, const TFrameContext&), or with (QWidget* Owner)
// when it needs nothing of the program. Whether the window asks it IsBusy before leaving
// it follows from the class (IBusy).

#include <QWidget>

#include <functional>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "App/UnitBusy.h"
#include "App/UnitFrameContext.h"

namespace kvt {

// The main menu's menus that hold frames, in their order on the menu bar.
enum class TMenuName { File, Edit, View, Help };

struct TFrameRow {
  const char* CaptionKey = "";   // the bar button's caption ("<br>" breaks its line)
  const char* MenuKey = "";      // the menu entry (empty: CaptionKey)
  int Icon = 0;                  // page of the icon document
  int BarPosition = 0;           // left to right; Ctrl+1, Ctrl+2, ... follow the bar's order
  TMenuName Menu = TMenuName::View;
  int MenuPosition = 0;          // top to bottom within its menu
  bool Badge = false;            // carries the number of counts waiting for approval
  // Filled by FrameOf from the class:
  std::type_index Type = typeid(void);
  bool Busy = false;             // implements IBusy
  std::function<QWidget*(QWidget* Owner, const TFrameContext& Context)> Make = {};
};

template <class T>
TFrameRow FrameOf(TFrameRow Row) {
  static_assert(std::is_base_of_v<QWidget, T>, "a frame is a widget");
  Row.Type = typeid(T);
  Row.Busy = std::is_base_of_v<IBusy, T>;
  Row.Make = [](QWidget* Owner, const TFrameContext& Context) -> QWidget* {
    if constexpr (std::is_constructible_v<T, QWidget*, const TFrameContext&>) return new T(Owner, Context);
    else return new T(Owner);
  };
  return Row;
}

// The frames built into this program.
const std::vector<TFrameRow>& ProgramFrames();

}  // namespace kvt
