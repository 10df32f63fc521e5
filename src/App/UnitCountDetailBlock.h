#pragma once
// The blocks of the count details: a coloured header that opens and closes the block, and
// under it a grid over one data view of the count.
//
//   TCountBlockFrame     header and grid, the open and closed heights, the slide between them
//   TfraCountDetailBlock one group of the count (coins, banknotes, ...): its title, the number
//                        of pieces and the value on the right of the header; slides open and
//                        shut
//
// A block's height is its header, a 5-pixel gap and, when open, the grid's header and one
// row per record, so the grid never scrolls: the details frame's scroll box does. While the
// block is on screen a 15 ms timer moves its height towards that by at most 15 pixels a tick
// and stops there; a block that is not on screen (a frame kept hidden to build a report)
// takes its height at once and never starts the timer. The grid is made when the block is
// first shown: hidden frames need none. The header paints its texts itself (blue with white
// text while open, grey with black text while closed), so a block costs no style sheet.

#include <QString>
#include <QTimer>
#include <QWidget>

#include "CountDetails/UnitCountDetails.h"
#include "DataView/UnitDataView.h"

namespace kvt {

class TCountBlockHeader;
class TDataSetList;

class TCountBlockFrame : public QWidget {
public:
  static constexpr int HeaderHeight = 33;
  static constexpr int GridHeaderHeight = 26;
  static constexpr int RowHeight = 26;
  static constexpr int Gap = 5;
  static constexpr int SlideStep = 15;     // pixels a tick
  static constexpr int SlideInterval = 15;  // ms

  explicit TCountBlockFrame(QWidget* Owner, bool Slides);

  // Shows or hides the grid and heads for the block's open or closed height.
  void OpenClose(bool Open);
  bool IsOpen() const noexcept { return FOpen; }
  // The header's click (and Space or Enter on it): the block opens or closes.
  void pnlDenominationsClick() { OpenClose(!FOpen); }
  // One tick of the slide: the height moves towards the target; the timer stops there.
  void tmrExpandCollapseTimer();

  void SetEditable(bool Value);
  // The rows of the grid (the records the view lets through).
  int GetRecordCount() const noexcept { return FRows; }
  // The header's texts: the title on the left, a number and an amount on the right.
  QString GetTitle() const;
  QString CountText() const;
  QString SumText() const;
  int TargetHeight() const noexcept { return FTargetHeight; }
  int CurrentHeight() const noexcept { return FHeight; }
  const QTimer& SlideTimer() const noexcept { return tmrExpandCollapse; }
  // The grid; null until the block was first shown.
  TDataSetList* Grid() const noexcept { return FList; }
  // The header, a Tab stop of its own.
  QWidget* Header() const noexcept;

  QWidget* pnlCoins = nullptr;
  QTimer tmrExpandCollapse;

protected:
  void SetTexts(const QString& Title, const QString& Count, const QString& Sum);
  // A new view (the grid, when there is one, is pointed at it) with its number of rows.
  void SetView(const IMemDataView& View, int Rows);
  void showEvent(QShowEvent* Event) override;

private:
  void MakeGrid();
  void SetHeight(int Height);

  bool FSlides;
  bool FOpen = false;
  bool FEditable = false;
  int FRows = 0;
  int FTargetHeight = HeaderHeight + Gap;
  int FHeight = -1;
  IMemDataView FView;
  TCountBlockHeader* pnlDenominations = nullptr;  // the header
  TDataSetList* FList = nullptr;
};

class TfraCountDetailBlock : public TCountBlockFrame {
public:
  explicit TfraCountDetailBlock(QWidget* Owner);

  // One group of the count: the title, its view, the pieces and the value (Value: the
  // amount as text). Opens when the group has items, else closes; the block is visible only
  // when it has items.
  void SetData(const TCountBlock& Block, const QString& Value);
};

}  // namespace kvt
