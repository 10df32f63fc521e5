#include "App/UnitFrameTable.h"

#include "App/UnitAbout.h"
#include "App/UnitCountOverview.h"
#include "App/UnitCurrencyFrame.h"
#include "App/UnitImages.h"
#include "App/UnitLiveCount.h"
#include "App/UnitMasterTableFrame.h"
#include "App/UnitSettingsFrame.h"

namespace kvt {

// Bar order, left to right: live count 1, count data 2, users 3, settings 4, currencies 5,
// about 6. Menus: [File] settings; [Edit] currencies, users; [View] count overview, live
// count; [Help] about. Only the badge's row (the count overview) sets Badge.
const std::vector<TFrameRow>& ProgramFrames() {
  static const std::vector<TFrameRow> rows = {
      FrameOf<TfraLivecount>({.CaptionKey = "LiveCount", .MenuKey = "Live_Count", .Icon = Icon::LiveCount,
                              .BarPosition = 1, .Menu = TMenuName::View, .MenuPosition = 2}),
      FrameOf<TfraCountOverview>({.CaptionKey = "CountData", .MenuKey = "Count_Overview", .Icon = Icon::CountData,
                                  .BarPosition = 2, .Menu = TMenuName::View, .MenuPosition = 1, .Badge = true}),
      FrameOf<TfraMasterTables>({.CaptionKey = "Users", .Icon = Icon::Users, .BarPosition = 3,
                                 .Menu = TMenuName::Edit, .MenuPosition = 2}),
      FrameOf<TfraSettings>({.CaptionKey = "Preferences", .Icon = Icon::Preferences, .BarPosition = 4,
                             .Menu = TMenuName::File, .MenuPosition = 1}),
      FrameOf<TfraCurrency>({.CaptionKey = "Currencies", .Icon = Icon::Currencies, .BarPosition = 5,
                             .Menu = TMenuName::Edit, .MenuPosition = 1}),
      FrameOf<TfraAbout>({.CaptionKey = "About", .Icon = Icon::About, .BarPosition = 6, .Menu = TMenuName::Help,
                          .MenuPosition = 1}),
  };
  return rows;
}

}  // namespace kvt
