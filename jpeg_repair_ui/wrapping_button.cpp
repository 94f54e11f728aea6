// Wrapping check boxes and radio buttons. The style still draws the
// indicator (and so follows the theme); only the text is laid out here, with
// the same font metrics for the size reported to the layout and the text
// painted, so that what is drawn always fits the space the layout gave.
#include "jpeg_repair_ui/wrapping_button.hpp"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QSizePolicy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

#include <algorithm>
#include <climits>
#include <type_traits>

namespace jpeg_repair_ui {
namespace {

// The style's measures and indicator for one kind of button.
struct ButtonStyle {
  QStyle::PixelMetric indicator_width;
  QStyle::PixelMetric indicator_height;
  QStyle::PixelMetric spacing;
  QStyle::PrimitiveElement indicator;
};

template <typename Button>
constexpr ButtonStyle button_style() {
  if constexpr (std::is_same_v<Button, QRadioButton>) {
    return {QStyle::PM_ExclusiveIndicatorWidth, QStyle::PM_ExclusiveIndicatorHeight,
            QStyle::PM_RadioButtonLabelSpacing, QStyle::PE_IndicatorRadioButton};
  } else {
    return {QStyle::PM_IndicatorWidth, QStyle::PM_IndicatorHeight, QStyle::PM_CheckBoxLabelSpacing,
            QStyle::PE_IndicatorCheckBox};
  }
}

constexpr int TEXT_FLAGS = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
// Qt's common style adds this much height around a button's text.
constexpr int VERTICAL_PADDING = 2;
// Narrowest text column worth wrapping into, in average characters.
constexpr int MIN_TEXT_CHARS = 16;

int widest_word(const QFontMetrics& metrics, const QString& text) {
  int widest = 0;
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    widest = std::max(widest, metrics.horizontalAdvance(word));
  }
  return widest;
}

}  // namespace

template <typename Button>
WrappingButton<Button>::WrappingButton(const QString& text, QWidget* parent) : Button(text, parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred, QSizePolicy::CheckBox);
  if constexpr (std::is_same_v<Button, QRadioButton>) policy.setControlType(QSizePolicy::RadioButton);
  policy.setHeightForWidth(true);
  this->setSizePolicy(policy);
}

template <typename Button>
typename WrappingButton<Button>::Parts WrappingButton<Button>::parts(int width) const {
  constexpr ButtonStyle kind = button_style<Button>();
  QStyleOptionButton option;
  this->initStyleOption(&option);
  const QStyle* style = this->style();
  const QSize indicator(style->pixelMetric(kind.indicator_width, &option, this),
                        style->pixelMetric(kind.indicator_height, &option, this));
  const int text_left = indicator.width() + style->pixelMetric(kind.spacing, &option, this);
  const QFontMetrics metrics = this->fontMetrics();
  const int line = metrics.height();
  // The indicator sits beside the first line, centred on it.
  const int first_row = std::max(line, indicator.height());

  Parts parts;
  parts.indicator =
      QRect(QPoint(0, VERTICAL_PADDING + (first_row - indicator.height()) / 2), indicator);
  const int text_width = std::max(1, width - text_left);
  const QRect text_box(text_left, VERTICAL_PADDING + (first_row - line) / 2, text_width, INT_MAX / 4);
  parts.text_used = metrics.boundingRect(text_box, TEXT_FLAGS, this->text());
  parts.text = QRect(text_box.topLeft(), QSize(text_width, parts.text_used.height()));
  parts.height = std::max(parts.indicator.bottom(), parts.text.bottom()) + 1 + VERTICAL_PADDING;
  return parts;
}

template <typename Button>
QSize WrappingButton<Button>::minimumSizeHint() const {
  const QSize one_line = Button::sizeHint();
  const QFontMetrics metrics = this->fontMetrics();
  const int text_left = parts(one_line.width()).text.left();
  const int full = metrics.horizontalAdvance(this->text());
  const int narrowest = std::max(widest_word(metrics, this->text()), MIN_TEXT_CHARS * metrics.averageCharWidth());
  return {text_left + std::min(full, narrowest), one_line.height()};
}

template <typename Button>
int WrappingButton<Button>::heightForWidth(int width) const {
  return std::max(parts(width).height, Button::sizeHint().height());
}

template <typename Button>
void WrappingButton<Button>::paintEvent(QPaintEvent* /*event*/) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  this->initStyleOption(&option);
  const Parts parts = this->parts(this->width());

  QStyleOptionButton indicator = option;
  indicator.text.clear();
  indicator.rect = parts.indicator;
  painter.drawPrimitive(button_style<Button>().indicator, indicator);
  painter.drawItemText(parts.text, TEXT_FLAGS, option.palette, this->isEnabled(), this->text(),
                       this->foregroundRole());
  if (option.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = parts.text_used.adjusted(-2, -1, 2, 1);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

template <typename Button>
bool WrappingButton<Button>::hitButton(const QPoint& pos) const {
  const Parts parts = this->parts(this->width());
  return QRect(0, 0, parts.text_used.right() + 1, this->height()).contains(pos);
}

template class WrappingButton<QCheckBox>;
template class WrappingButton<QRadioButton>;

}  // namespace jpeg_repair_ui
