// Check boxes and radio buttons whose text wraps onto further lines when the
// row is narrower than the text, as a word-wrapped label does. Qt's own
// buttons keep their text on one line, so one long option makes the whole
// window at least as wide as its text. These report a height for each width
// (the layouts and the scroll area ask for it) and keep the indicator beside
// the first line.
#pragma once

#include <QCheckBox>
#include <QRadioButton>
#include <QRect>
#include <QSize>
#include <QString>

class QPaintEvent;
class QWidget;

namespace jpeg_repair_ui {

template <typename Button>
class WrappingButton : public Button {
 public:
  explicit WrappingButton(const QString& text, QWidget* parent = nullptr);

  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The indicator's column and the text itself; not the empty space to the
  // right of a short last line.
  bool hitButton(const QPoint& pos) const override;

 private:
  struct Parts {
    QRect indicator;
    QRect text;       // the box the text wraps in
    QRect text_used;  // the part of it the wrapped text covers
    int height = 0;   // the whole button's height at this width
  };
  Parts parts(int width) const;
};

using WrappingCheckBox = WrappingButton<QCheckBox>;
using WrappingRadioButton = WrappingButton<QRadioButton>;

extern template class WrappingButton<QCheckBox>;
extern template class WrappingButton<QRadioButton>;

}  // namespace jpeg_repair_ui
