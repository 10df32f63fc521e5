#pragma once
// Pictures of the program and the helpers that build bars and buttons in one common look.
// Every button picture comes from the icon document (one icon per page, the page number is
// the icon number) drawn in any colour at any size.

#include <QColor>
#include <QImage>
#include <QString>

#include "DataView/UnitDataView.h"
#include "Visual/UnitFlatStyle.h"

struct QMetaObject;

namespace kvt {

class TDataSetList;

// Icon numbers (pages of the icon document).
namespace Icon {
inline constexpr int Currencies = 1;
inline constexpr int View = 1;  // the same picture: a count's details
inline constexpr int LiveCount = 2;
inline constexpr int CountData = 3;
inline constexpr int Backup = 5;
inline constexpr int Restore = 6;
inline constexpr int SaveToScale = 7;
inline constexpr int Users = 8;
inline constexpr int Preferences = 9;
inline constexpr int About = 11;
inline constexpr int Print = 13;
inline constexpr int Add = 14;
inline constexpr int Delete = 15;
inline constexpr int Save = 17;
inline constexpr int Undo = 18;
inline constexpr int Export = 19;
inline constexpr int Approve = 21;
inline constexpr int NumberBadge = 27;
}  // namespace Icon

// "COLORDOT", "LOGOBLUE" or "LOGOWHITE"; a null image for another name.
QImage LoadImageResource(const QString& Name);

// Every colour channel c of every pixel becomes Colour's channel × c / 255; alpha stays.
void TintImage(QImage& Image, const QColor& Colour);

// The icon of a page in a colour. Size ≥ 1: the page at Size percent of its size at 88 dots
// per inch; Size < 1: −Size pixels high, the width in the page's proportions. The page is
// drawn 16 times as large in both directions and each pixel's alpha is the rounded average
// of its 256 samples' coverage (the drawn alpha; the paper is not drawn). A ratio above 1
// draws that many times the pixels for high-density screens. Null for a page that is not in
// the document.
QImage CreateIcon(int Page, const QColor& Colour, int Size, qreal DevicePixelRatio = 1.0);
// Forgets the drawn coverage kept per page and size (the next icons are drawn anew).
void ClearIconCache();
// The pages of the icon document (0 when it cannot be read).
int IconPageCount();

// A button of the main window's navigation bar: white picture, grey-blue when disabled.
TModernBarButton& CreateNavButton(TModernBar& Bar, const QString& CaptionKey, int Page, int Tag,
                                  const QMetaObject* FrameClass, TModernBarItem::TClickHandler OnClick);
// A command bar in Panel: 528 × 73 at the top; left-aligned 45 px in, else kept against
// the panel's right edge.
TModernBar* CreateCommandBar(QWidget* Panel, bool LeftAligned);
TModernBarButton& CreateCommandButton(TModernBar& Bar, const QString& CaptionKey, int Page, int Size, bool Visible,
                                      bool Enabled, TModernBarItem::TClickHandler OnClick);
// The grid every frame uses, filling Panel: no border, rows and header 26 px high, the
// header's hint explains its right-click menu, white and light-grey stripes, no state
// colours. Main thread only.
TDataSetList* CreateDataSetList(const IMemDataView& View, QWidget* Panel);

}  // namespace kvt
