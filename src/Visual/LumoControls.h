#pragma once
// TLumoPanel: a bordered container with an optional title bar and an optional row of
// buttons in it. The border lights up under the mouse and while the panel is pressed.
// Children are laid out inside the border and below the title bar (contentsRect).

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QString>

#include <functional>
#include <vector>

class QToolButton;

namespace kvt {

struct TLumoButtonItem {
  QString FCaption;
  std::function<void()> FOnClick;
};

class TCustomLumoPanel : public QFrame {
public:
  explicit TCustomLumoPanel(QWidget* Owner = nullptr);

  void SetTitleVisible(bool Visible);
  bool TitleVisible() const { return FTitleVisible; }
  void SetTitleHeight(int Height);
  int TitleHeight() const { return FTitleHeight; }
  void SetTitleColor(const QColor& Colour);
  void SetTitleFont(const QFont& Font);
  void SetTitle(const QString& Title);

  void SetBorderColor(const QColor& Colour);
  void SetHiliteBorder(const QColor& Colour);
  void SetDownBorder(const QColor& Colour);
  // The colour the border is painted in now (down, under the mouse, or plain).
  QColor CurrentBorderColor() const;

  // Buttons sit at the right end of the title bar.
  void SetButtons(std::vector<TLumoButtonItem> Buttons);
  int ButtonCount() const { return static_cast<int>(FButtonWidgets.size()); }
  QToolButton* Button(int Index) const { return FButtonWidgets.at(static_cast<std::size_t>(Index)); }

protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

private:
  // The title row is shown when the title is visible or there are buttons.
  int TitleRowHeight() const;
  void Relayout();

  bool FTitleVisible = true;
  int FTitleHeight = 24;
  QColor FTitleColor{0, 88, 122};
  QFont FTitleFont;
  QString FTitle;
  QColor FBorderColor{200, 200, 200};
  QColor FHiliteBorder{18, 141, 205};
  QColor FDownBorder{0, 88, 122};
  bool FHot = false;
  bool FDown = false;
  std::vector<TLumoButtonItem> FButtons;
  std::vector<QToolButton*> FButtonWidgets;
};

class TLumoPanel : public TCustomLumoPanel {
public:
  using TCustomLumoPanel::TCustomLumoPanel;
};

}  // namespace kvt
